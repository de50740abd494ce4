// What the sources of the I/O service and its objects share: the counters'
// increment, a request's completion and the receive table's key of a link.
#pragma once

#include "transport/bringup/dpdk_port.hpp"
#include "transport/observe/io_counters.hpp"
#include "transport/common/log_component.hpp"
#include "transport/wire/rx_classify.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace ixo { namespace transport { namespace dpdk {

constexpr const char* TX_POOL_EMPTY_TEXT = "TX mempool out of memory. Please increase dpdk_num_mbufs.";

// Result the worker gives the request it was serving when it ended
// abnormally, and what _submit_wait then reports.
constexpr int RESULT_WORKER_STOPPED = -ECANCELED;

inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1)
{
    io_counters_live::bump(counter, n);
}

// Completes req on the worker, retrying while the queue's ring has no room
// to put it back (service_queue::complete's -ENOBUFS); complete's result.
inline int complete_request(service_queue& queue, wait_req* req)
{
    int ret;
    while ((ret = queue.complete(req)) == -ENOBUFS) {
    }
    return ret;
}

// The receive table's key of a link's flow: its port's address and its
// local UDP port.
inline flow_key flow_key_of(const udp_dpdk_link* link)
{
    return make_flow_key(link->get_port()->ipv4_addr(), link->get_local_port());
}

}}} // namespace ixo::transport::dpdk
