// What tests reach inside an I/O service: its queue, its retry list and the
// calls the clients make. Internal; for tests only.
#pragma once

#include "transport/service/dpdk_io_service.hpp"
#include <cstdint>

namespace ixo { namespace transport {

struct io_service_test_peer
{
    static dpdk::service_queue& servq(dpdk_io_service& s) { return s._servq; }
    // Worker only: read it while the worker is held.
    static const dpdk_io_if* retry_head(const dpdk_io_service& s) { return s._wakeups.head(); }
    static int submit_wait(dpdk_io_service& s, dpdk::wait_req* req, int64_t timeout_us)
    {
        return s._submit_wait(req, timeout_us);
    }
    static void check_running(const dpdk_io_service& s, const char* op) { s._check_running(op); }
    static uint16_t unique_client_id(dpdk_io_service& s) { return s._get_unique_client_id(); }
};

}} // namespace ixo::transport
