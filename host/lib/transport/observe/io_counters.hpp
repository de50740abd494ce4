// The live counters of an I/O service: written by its worker only (relaxed
// atomics), read by anyone as the public snapshot.
#pragma once

#include <ixolib/transport/io_counters.hpp>
#include <atomic>
#include <cstdint>

namespace ixo { namespace transport { namespace dpdk {

// The live counters. Only the worker writes, so an increment is a relaxed
// load and store: no locked instruction on the data path.
struct io_counters_live
{
#define IXO_DPDK_COUNTER_ATOMIC(name, text) std::atomic<uint64_t> name{0};
    IXO_DPDK_IO_COUNTERS(IXO_DPDK_COUNTER_ATOMIC)
#undef IXO_DPDK_COUNTER_ATOMIC

    static void bump(std::atomic<uint64_t>& c, uint64_t n = 1)
    {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    io_counters snapshot() const
    {
        io_counters s;
#define IXO_DPDK_COUNTER_READ(name, text) s.name = name.load(std::memory_order_relaxed);
        IXO_DPDK_IO_COUNTERS(IXO_DPDK_COUNTER_READ)
#undef IXO_DPDK_COUNTER_READ
        return s;
    }
};

}}} // namespace ixo::transport::dpdk
