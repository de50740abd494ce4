// What became of a link's send frames once they joined its port's transmit
// stage: taken by the port, or dropped there by reason. The stage counts
// them on the port's worker, long after the link's own call returned, so the
// block is the NIC port's, kept with the link's local UDP port (never given
// back): a frame staged by a link that is gone still lands somewhere.
#pragma once

#include <atomic>
#include <cstdint>

namespace ixo { namespace transport { namespace dpdk {

// One cache line per link: the worker writes it per burst while the link's
// user reads it.
struct alignas(64) link_send_counts
{
    std::atomic<uint64_t> sent{0};            // taken by the port (rte_eth_tx_burst)
    std::atomic<uint64_t> dropped_stalled{0}; // the port took no frame for the stall limit
    std::atomic<uint64_t> dropped_prepare{0}; // refused by the driver's transmit preparation

    // One writer (the port's worker): a load and a release store. A reader
    // that sees the count with an acquire load also sees the link's count
    // of frames offered, which came first.
    static void bump(std::atomic<uint64_t>& c, uint64_t n)
    {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
};

}}} // namespace ixo::transport::dpdk
