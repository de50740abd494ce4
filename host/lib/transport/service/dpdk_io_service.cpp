// Lifecycle of the I/O service and its worker loop: one pass (poll_once)
// receives on every port, transmits on every port, returns released frames,
// retries client wake-ups and serves requests, dispatched here to their
// handlers. Each step lives in a source of its own: rx_step.cpp,
// tx_step.cpp, client_wakeups.cpp, request_handlers.cpp and arp_step.cpp
// (ARP frames, resolutions and the ARP clock).
#include "transport/service/dpdk_io_service.hpp"
#include "transport/service/client_state.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/service/io_service_detail.hpp"
#include "transport/common/raise_logged.hpp"
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixo/utils/sleep.hpp>
#include <ixo/utils/thread.hpp>
#include <rte_errno.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace ixo { namespace transport {

using dpdk::IO_SERVICE_LOG;
using dpdk::wait_req;
using dpdk::wait_req_ptr;
using dpdk::worker_state;

dpdk_io_service::sptr dpdk_io_service::make(std::weak_ptr<dpdk::dpdk_ctx> ctx,
    unsigned lcore_id,
    std::vector<dpdk::dpdk_port*> ports,
    size_t servq_depth)
{
    return std::make_shared<dpdk_io_service>(std::move(ctx), lcore_id, std::move(ports), servq_depth);
}

dpdk_io_service::sptr dpdk_io_service::make_unlaunched(std::weak_ptr<dpdk::dpdk_ctx> ctx,
    unsigned lcore_id,
    std::vector<dpdk::dpdk_port*> ports,
    size_t servq_depth)
{
    return std::make_shared<dpdk_io_service>(std::move(ctx), lcore_id, std::move(ports), servq_depth, false);
}

dpdk_io_service::dpdk_io_service(std::weak_ptr<dpdk::dpdk_ctx> ctx,
    unsigned lcore_id,
    std::vector<dpdk::dpdk_port*> ports,
    size_t servq_depth,
    bool launch)
    : _ctx(std::move(ctx))
    , _lcore_id(lcore_id)
    , _servq(servq_depth, lcore_id)
{
    _port_clients.reserve(ports.size());
    for (dpdk::dpdk_port* port : ports)
        _port_clients.push_back(dpdk::port_clients{port, {}, {}, &port->stage()});
    if (!launch)
        return;
    // The main lcore runs the caller and has no thread to launch on, and an
    // lcore the EAL does not run has none either.
    if (lcore_id >= RTE_MAX_LCORE || !rte_lcore_is_enabled(lcore_id)) {
        dpdk::raise_logged(IO_SERVICE_LOG,
            "I/O service cannot launch on lcore " + std::to_string(lcore_id) + ": not an EAL lcore");
    }
    _worker_lcore = lcore_id; // before the worker reads it
    if (lcore_id == rte_get_main_lcore()
        || rte_eal_remote_launch(&dpdk_io_service::_io_worker, this, lcore_id) != 0) {
        IXO_LOG_ERROR(IO_SERVICE_LOG, "I/O service cannot launch on busy lcore " << lcore_id);
        throw ixo::runtime_error("DPDK: I/O service cannot launch on busy lcore");
    }
}

dpdk_io_service::~dpdk_io_service()
{
    stop();
    // Only this thread reads the queue now. Requests the worker never served
    // (it stopped, or their submitters gave up waiting) are completed so that
    // their records are freed.
    while (wait_req* req = _servq.take()) {
        if (req->reason == dpdk::REASON_ARP)
            dpdk::take_arp_query(req);
        req->result = -ENODEV;
        _complete(req);
    }
    _rx.flows().reset();
}

void dpdk_io_service::stop()
{
    std::lock_guard<std::mutex> lock(_stop_mutex);
    if (is_running()) {
        // The worker reads this object until it has taken the termination
        // request, so without one nothing may be released: keep trying.
        wait_req_ptr req;
        bool logged = false;
        while (!(req = make_wait_req(dpdk::REASON_LCORE_TERM, nullptr))) {
            if (!logged) {
                IXO_LOG_ERROR(IO_SERVICE_LOG,
                    "Could not allocate request for lcore termination for lcore " << _lcore_id);
                logged = true;
            }
            if (!is_running())
                break;
            ixo::sleep_for_monotonic(std::chrono::milliseconds(1));
        }
        if (req)
            _submit_wait(req.get(), -1);
    }
    // The worker's last write to this object.
    while (state() != worker_state::done)
        ixo::sleep_for_monotonic(std::chrono::microseconds(50));
    // Back to the WAIT state, so the lcore can be launched on again at once.
    if (_worker_lcore != LCORE_ID_ANY && !_joined) {
        rte_eal_wait_lcore(_worker_lcore);
        _joined = true;
    }
}

/***********************************************************************
 * Worker
 **********************************************************************/

int dpdk_io_service::_io_worker(void* arg)
{
    if (arg == nullptr)
        return -EINVAL;
    auto* self = static_cast<dpdk_io_service*>(arg);
    if (rte_lcore_id() == LCORE_ID_ANY || self->_port_clients.empty()) {
        IXO_LOG_ERROR(IO_SERVICE_LOG,
            "I/O service worker on lcore " << self->_lcore_id << " has no ports; it ends at once");
        self->end_worker(-ENODEV);
        return -ENODEV;
    }
    return self->run_worker();
}

int dpdk_io_service::run_worker()
{
    const int ret = start_worker();
    if (ret == 0) {
        while (poll_once()) {
        }
    }
    end_worker(ret);
    return ret;
}

int dpdk_io_service::start_worker()
{
    const unsigned lcore = rte_lcore_id();
    if (lcore != LCORE_ID_ANY && lcore != rte_get_main_lcore()) {
        if (_worker_lcore == LCORE_ID_ANY)
            _worker_lcore = lcore; // run on an lcore by its owner
        char name[16];
        std::snprintf(name, sizeof(name), "dpdk-io_%hu", static_cast<uint16_t>(_lcore_id));
        rte_thread_setname(pthread_self(), name);
        ixo::set_thread_priority_safe(WORKER_PRIORITY, true);
    }

    char table_name[16];
    std::snprintf(table_name, sizeof(table_name), "rx-tbl_%hu", static_cast<uint16_t>(_lcore_id));
    const int ret = _rx.flows().create(table_name, RX_TABLE_ENTRIES);
    if (ret != 0) {
        IXO_LOG_ERROR(IO_SERVICE_LOG,
            "I/O service worker on lcore " << _lcore_id << " could not create its receive table "
                                           << table_name << ": " << rte_strerror(ret));
        return ret;
    }
    // From here on this thread sends on the ports' queues, through their
    // stages; a frame released for them on another thread is refused.
    for (dpdk::port_clients& pc : _port_clients) {
        if (!pc.stage->bind(_counters, _freed)) {
            IXO_LOG_ERROR(IO_SERVICE_LOG,
                "I/O service worker on lcore " << _lcore_id << ": port " << pc.port->id()
                                               << " is served by another worker");
            for (dpdk::port_clients& bound : _port_clients) {
                if (&bound == &pc)
                    break;
                bound.stage->unbind();
            }
            return -EBUSY;
        }
    }
    _bound = true;
    return 0;
}

bool dpdk_io_service::poll_once()
{
    // The receive table is gone once the worker has ended.
    if (!is_running())
        return false;
    try {
        _pass();
    } catch (const std::exception& e) {
        _fail(e.what());
    } catch (...) {
        _fail("unknown exception");
    }
    return is_running();
}

void dpdk_io_service::_pass()
{
    // Frames released on the worker during the pass join their port's
    // stage, bound to this worker; the stages go out once at the end of the
    // pass, and the frames freed in it go back to their pools after them.
    int received = 0;
    for (dpdk::port_clients& pc : _port_clients)
        received += _rx._rx_burst(pc.port, 0);
    for (dpdk::port_clients& pc : _port_clients)
        _tx._tx_burst(pc);
    for (dpdk::port_clients& pc : _port_clients)
        _rx._rx_release(pc, received == 0);
    if (_wakeups.pending())
        _wakeups.retry();
    _service_requests();
    _arp.clock_pass();
    for (dpdk::port_clients& pc : _port_clients)
        pc.stage->flush();
    _freed.flush();
}

void dpdk_io_service::_fail(const std::string& reason)
{
    IXO_LOG_ERROR(IO_SERVICE_LOG,
        "I/O service worker on lcore " << _lcore_id << " ended abnormally; the service is "
                                       << "stopped: " << reason);
    _stop_reason = reason;
    _state.store(worker_state::terminating, std::memory_order_release);
}

void dpdk_io_service::end_worker(int ret)
{
    _state.store(worker_state::terminating, std::memory_order_release);
    // Staged frames leave now (within the stall limit) or are dropped and
    // counted: no buffer outlives the worker in a stage. Then the ports'
    // queues are free for direct sends again.
    if (_bound) {
        for (dpdk::port_clients& pc : _port_clients)
            pc.stage->drain();
        _freed.flush();
        for (dpdk::port_clients& pc : _port_clients)
            pc.stage->unbind();
        _bound = false;
    }
    if (wait_req* req = _current_req) {
        // Its submitter learns from the result that the worker stopped.
        _current_req = nullptr;
        if (req->reason == dpdk::REASON_ARP)
            dpdk::take_arp_query(req);
        req->result = dpdk::RESULT_WORKER_STOPPED;
        _complete(req);
    }
    IXO_LOG_INFO(IO_SERVICE_LOG,
        "I/O service on lcore " << _lcore_id << " stopped (" << ret << "): " << get_counters());
    _state.store(worker_state::done, std::memory_order_release);
}

int dpdk_io_service::_complete(wait_req* req)
{
    return dpdk::complete_request(_servq, req);
}

void dpdk_io_service::_service_requests()
{
    for (unsigned i = 0; i < REQUESTS_PER_PASS; ++i) {
        wait_req* req = _servq.take();
        if (req == nullptr)
            return;
        _current_req = req;
        switch (req->reason) {
            case dpdk::REASON_NONE:
                if (req == _term_req) {
                    // The termination request put back earlier.
                    _finish_termination(req);
                    break;
                }
                _complete(req);
                break;
            case dpdk::REASON_RX:
            case dpdk::REASON_TX_BUF:
                throw ixo::not_implemented_error("DPDK: _service_requests(): DPDK is still a WIP");
            case dpdk::REASON_FLOW_OPEN: _handlers._service_flow_open(req); break;
            case dpdk::REASON_FLOW_CLOSE: _handlers._service_flow_close(req); break;
            case dpdk::REASON_XPORT_CONNECT: _handlers._service_xport_connect(req); break;
            case dpdk::REASON_XPORT_DISCONNECT: _handlers._service_xport_disconnect(req); break;
            case dpdk::REASON_ARP:
                if (_arp._service_arp_request(req) == 0)
                    _complete(req);
                break;
            case dpdk::REASON_LCORE_TERM: _finish_termination(req); break;
            default:
                IXO_LOG_ERROR(IO_SERVICE_LOG, "Invalid reason associated with wait request");
                _complete(req);
                break;
        }
        _current_req = nullptr;
        if (!is_running())
            return;
    }
}

void dpdk_io_service::_finish_termination(wait_req* req)
{
    // The worker may end only once its destroyer has been woken: a request
    // put back (-EAGAIN) comes round again as REASON_NONE.
    if (_complete(req) != 1) {
        _term_req = req;
        return;
    }
    _term_req = nullptr;
    _rx.flows().reset();
    _state.store(dpdk::worker_state::terminating, std::memory_order_release);
}

namespace dpdk {

const port_clients* find_port(const std::vector<port_clients>& ports, uint16_t port_id)
{
    for (const port_clients& pc : ports) {
        if (pc.port->id() == port_id)
            return &pc;
    }
    return nullptr;
}

port_clients* find_port(std::vector<port_clients>& ports, uint16_t port_id)
{
    return const_cast<port_clients*>(
        find_port(static_cast<const std::vector<port_clients>&>(ports), port_id));
}

} // namespace dpdk

uint16_t dpdk_io_service::_get_unique_client_id()
{
    std::lock_guard<std::mutex> lock(_mutex);
    uint16_t id = 0;
    if (!_client_ids.take(id)) {
        dpdk::raise_logged(IO_SERVICE_LOG, "Exceeded maximum number of clients", "DPDK::IO_SERVICE: ");
    }
    return id;
}

}} // namespace ixo::transport
