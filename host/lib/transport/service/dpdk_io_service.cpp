// Lifecycle of the I/O service and its worker loop: one pass (poll_once)
// receives on every port, transmits on every port, returns released frames,
// retries client wake-ups and serves requests. Each step lives in a source
// of its own: io_service_rx.cpp, tx_step.cpp, io_service_requests.cpp
// (ARP requests and frames in io_service_arp.cpp).
#include "transport/service/dpdk_io_service.hpp"
#include "transport/service/client_state.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/service/intrusive_ring.hpp"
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
    _rx_table.reset();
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
    const int ret = _rx_table.create(table_name, RX_TABLE_ENTRIES);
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
        received += _rx_burst(pc.port, 0);
    for (dpdk::port_clients& pc : _port_clients)
        _tx.burst(pc);
    for (dpdk::port_clients& pc : _port_clients)
        _rx_release(pc, received == 0);
    if (_retry_head != nullptr)
        _retry_wake_ups();
    _service_requests();
    if (++_arp_clock_passes >= ARP_CLOCK_PASSES) {
        _arp_clock_passes = 0;
        _arp_clock();
    }
    for (dpdk::port_clients& pc : _port_clients)
        pc.stage->flush();
    _freed.flush();
}

void dpdk_io_service::_retry_wake_ups()
{
    dpdk_io_if* const last = _retry_head->prev;
    dpdk_io_if* cur        = _retry_head;
    for (;;) {
        dpdk_io_if* const next = cur->next;
        const bool at_last     = cur == last;
        _wake_client(cur);
        if (at_last)
            break;
        cur = next;
    }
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
    int ret;
    while ((ret = _servq.complete(req)) == -ENOBUFS) {
    }
    return ret;
}

void dpdk_io_service::_wake_client(dpdk_io_if* dpdk_io)
{
    _wake_clients(&dpdk_io, 1);
}

void dpdk_io_service::_wake_clients(dpdk_io_if* const* clients, unsigned n)
{
    // Frames were put into the clients' rings before this fence; a client
    // that arms after it looks at its ring again and finds them, one that
    // armed before it is seen armed here. One fence covers every ring of
    // the step.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (unsigned i = 0; i < n; ++i)
        _wake_if_armed(clients[i]);
}

void dpdk_io_service::_wake_if_armed(dpdk_io_if* dpdk_io)
{
    if (!dpdk_io->io_client->waiter.armed()) {
        if (dpdk_io->next != nullptr)
            _retry_list_remove(dpdk_io);
        return;
    }
    if (!dpdk_io->io_client->waiter.wake()) {
        if (dpdk_io->next == nullptr)
            _retry_list_append(dpdk_io);
        return;
    }
    if (dpdk_io->next != nullptr)
        _retry_list_remove(dpdk_io);
}

void dpdk_io_service::_retry_list_append(dpdk_io_if* dpdk_io)
{
    dpdk::intrusive_ring<dpdk_io_if>::push_back(_retry_head, dpdk_io);
}

void dpdk_io_service::_retry_list_remove(dpdk_io_if* dpdk_io)
{
    dpdk::intrusive_ring<dpdk_io_if>::remove(_retry_head, dpdk_io);
}

dpdk::port_clients* dpdk_io_service::_clients_of(uint16_t port_id)
{
    for (dpdk::port_clients& pc : _port_clients) {
        if (pc.port->id() == port_id)
            return &pc;
    }
    return nullptr;
}

dpdk::dpdk_port* dpdk_io_service::_port(uint16_t port_id)
{
    dpdk::port_clients* pc = _clients_of(port_id);
    return pc != nullptr ? pc->port : nullptr;
}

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
