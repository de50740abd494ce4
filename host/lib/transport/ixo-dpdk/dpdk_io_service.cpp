/*
 * Runs a polling worker on an EAL lcore that does the packet I/O of its ports, while other threads
 * reach it through a queue of wait requests. Attaching a link or making a client submits a request
 * and sleeps until the worker has completed it, so the receive table, the client lists and the
 * retry list are changed by the running worker alone and need no lock. Frames travel between
 * worker and clients as raw pointers in rings, ownership moving with them. A receive link is
 * attached before clients connect to its flow. Stopping waits for the worker's last write, then
 * joins the lcore.
 */
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include "transport/ixo-dpdk/dpdk_ctx.hpp"
#include "transport/ixo-dpdk/dpdk_port.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixo/utils/sleep.hpp>
#include <ixo/utils/thread.hpp>
#include <ixolib/transport/dpdk_io_service_client.hpp>
#include <rte_byteorder.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <boost/format.hpp>
#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace ixo { namespace transport {

using dpdk::arp_entry;
using dpdk::arp_query;
using dpdk::dpdk_port;
using dpdk::flow_args;
using dpdk::flow_client_list;
using dpdk::flow_key;
using dpdk::io_counters_live;
using dpdk::wait_req;

namespace {

constexpr const char* LOG_COMPONENT = "DPDK::IO_SERVICE";

// How often a waiting requester looks whether the worker has stopped; only
// a request the worker does not answer at once waits that long.
constexpr int64_t STOP_CHECK_US = 10000;
// Pause before a full service queue is tried again.
constexpr auto QUEUE_FULL_PAUSE = std::chrono::microseconds(100);
// ARP waits of an attach: a first try, then a patient one.
constexpr int64_t ARP_FIRST_WAIT_US  = 3000000;
// Together with the first wait, a host that never answers holds up attach_send_link for about 3 +
// 30 = 33 seconds before it raises.
constexpr int64_t ARP_SECOND_WAIT_US = 30000000;
constexpr const char* TX_POOL_EMPTY_TEXT =
    "TX mempool out of memory. Please increase dpdk_num_mbufs.";
// Result the worker gives the request it was serving when it ended
// abnormally, and what _submit_wait then reports.
constexpr int RESULT_WORKER_STOPPED = -ECANCELED;

// The port's ARP spinlock, released however the block is left: the lcore
// must never leave it held (the port's destructor spins on it).
class spin_guard
{
public:
    explicit spin_guard(rte_spinlock_t* lock) : _lock(lock) { rte_spinlock_lock(_lock); }
    ~spin_guard() { rte_spinlock_unlock(_lock); }
    // A copy would unlock the same spinlock a second time.
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    rte_spinlock_t* _lock;
};

void bump(std::atomic<uint64_t>& counter, uint64_t n = 1)
{
    io_counters_live::bump(counter, n);
}

// The receive table's key of a link's flow: its port's address and its
// local UDP port.
flow_key flow_key_of(const udp_dpdk_link* link)
{
    return dpdk::make_flow_key(link->get_port()->ipv4_addr(), link->get_local_port());
}

// Translates the checksum bits of the mbuf's flags into the enum that rx_classify takes, so that
// the classifier needs no mbuf. A driver that reports nothing leaves the masked bits at zero,
// which is DPDK's "unknown" and lands in the default case.
dpdk::ip_cksum_state cksum_state(const struct rte_mbuf* mbuf)
{
    switch (mbuf->ol_flags & RTE_MBUF_F_RX_IP_CKSUM_MASK) {
        case RTE_MBUF_F_RX_IP_CKSUM_GOOD:
            return dpdk::ip_cksum_state::good;
        case RTE_MBUF_F_RX_IP_CKSUM_BAD:
            return dpdk::ip_cksum_state::bad;
        case RTE_MBUF_F_RX_IP_CKSUM_NONE:
            return dpdk::ip_cksum_state::none;
        default:
            return dpdk::ip_cksum_state::unknown;
    }
}

} // namespace

// The client factories call shared_from_this(), which works only on an object that a shared_ptr
// owns, so a service should be created through here.
dpdk_io_service::sptr dpdk_io_service::make(
    unsigned lcore_id, std::vector<dpdk_port*> ports, size_t servq_depth)
{
    return std::make_shared<dpdk_io_service>(lcore_id, std::move(ports), servq_depth);
}

// Launching the worker is the last step, because the worker reads the port lists as soon as it
// runs and other threads look up their keys without a lock. When the launch is refused the
// constructor throws, and so the destructor, which would wait for a worker that never started,
// does not run.
dpdk_io_service::dpdk_io_service(
    unsigned lcore_id, std::vector<dpdk_port*> ports, size_t servq_depth)
    : _ctx(dpdk::dpdk_ctx::get())
    , _lcore_id(lcore_id)
    , _ports(std::move(ports))
    , _servq(servq_depth, lcore_id)
{
    for (dpdk_port* port : _ports) {
        // operator[] is used for its side effect of creating an empty list. The worker later
        // reaches these lists with at(), which would throw for a port that has none.
        _tx_queues[port->id()];
        _recv_xports[port->id()];
    }
    // The main lcore runs the caller and has no thread to launch on, and an
    // lcore the EAL does not run has none either.
    if (lcore_id >= RTE_MAX_LCORE || !rte_lcore_is_enabled(lcore_id)) {
        IXO_LOG_ERROR(LOG_COMPONENT,
            "I/O service cannot launch on lcore " << lcore_id << ": not an EAL lcore");
        throw ixo::runtime_error("DPDK: I/O service cannot launch on lcore "
                                 + std::to_string(lcore_id) + ": not an EAL lcore");
    }
    // The main lcore is tested first, so no launch is attempted on it. For another lcore the
    // launch call itself refuses when something is still running there.
    if (lcore_id == rte_get_main_lcore()
        || rte_eal_remote_launch(&dpdk_io_service::_io_worker, this, lcore_id) != 0) {
        IXO_LOG_ERROR(LOG_COMPONENT, "I/O service cannot launch on busy lcore " << lcore_id);
        throw ixo::runtime_error("DPDK: I/O service cannot launch on busy lcore");
    }
}

dpdk_io_service::~dpdk_io_service()
{
    // Until this returns, the queue and the receive table belong to the worker and may not be
    // touched here.
    stop();
    // Only this thread reads the queue now. Requests the worker never served
    // (it stopped, or their submitters gave up waiting) are completed so that
    // their records are freed.
    while (wait_req* req = _servq.take()) {
        // The reference an ARP request holds on its query is separate from the reference on the
        // request, so it has to be dropped before the request is completed and possibly freed.
        if (req->reason == dpdk::REASON_ARP && req->data != nullptr)
            dpdk::arp_request_release_query(req);
        req->result = -ENODEV;
        _complete(req);
    }
    _free_rx_table();
}

// May be called more than once and from several threads: the mutex lines the callers up, and
// _joined lets just the first of them join the lcore. It must not run on the worker itself, which
// would then wait for its own end.
void dpdk_io_service::stop()
{
    std::lock_guard<std::mutex> lock(_stop_mutex);
    if (!_stopped.load(std::memory_order_acquire)) {
        // The worker reads this object until it has taken the termination
        // request, so without one nothing may be released: keep trying.
        wait_req* req = nullptr;
        // Keeps the loop from logging the same shortage once per millisecond.
        bool logged   = false;
        while ((req = dpdk::wait_req_create(dpdk::REASON_LCORE_TERM, nullptr)) == nullptr) {
            if (!logged) {
                IXO_LOG_ERROR(LOG_COMPONENT,
                    "Could not allocate request for lcore termination for lcore " << _lcore_id);
                logged = true;
            }
            if (_stopped.load(std::memory_order_acquire))
                break;
            ixo::sleep_for_monotonic(std::chrono::milliseconds(1));
        }
        // Null here means that the worker ended by itself while memory was short, so there is
        // nobody left to ask.
        if (req != nullptr) {
            // Waits without limit. The result is not needed: a worker that had already stopped is
            // as good as one that obeyed, and _worker_done below is what decides.
            _submit_wait(req, -1);
            dpdk::wait_req_unref(req);
        }
    }
    // The worker's last write to this object.
    while (!_worker_done.load(std::memory_order_acquire))
        ixo::sleep_for_monotonic(std::chrono::microseconds(50));
    // Back to the WAIT state, so the lcore can be launched on again at once.
    if (!_joined) {
        rte_eal_wait_lcore(_lcore_id);
        _joined = true;
    }
}

void dpdk_io_service::_free_rx_table()
{
    // Makes a repeated call harmless. The worker frees the table when it ends on request, and the
    // destructor calls this again for the cases where it ended by an exception and left the table
    // behind.
    if (_rx_table == nullptr)
        return;
    const void* key = nullptr;
    void* data      = nullptr;
    uint32_t next   = 0;
    // The table stores only the pointers to the client lists and frees none of them, so they must
    // be deleted before the table goes. The cursor starts at 0, and a negative return means that
    // no entry is left.
    while (rte_hash_iterate(_rx_table, &key, &data, &next) >= 0)
        delete static_cast<flow_client_list*>(data);
    rte_hash_free(_rx_table);
    _rx_table = nullptr;
}

/***********************************************************************
 * Worker
 **********************************************************************/

int dpdk_io_service::_io_worker(void* arg)
{
    if (arg == nullptr)
        return -EINVAL;
    // True makes a worker that was given no ports end at once with -ENODEV instead of spinning on
    // requests alone.
    return static_cast<dpdk_io_service*>(arg)->_worker_main(true);
}

// Gives each way out of the worker loop the same ending: store the reason, raise _stopped,
// complete the request in hand, log, and raise _worker_done last. No exception may pass beyond
// this function, because its caller is the EAL's C code.
int dpdk_io_service::_worker_main(bool need_ports)
{
    int ret = 0;
    std::string failure;
    try {
        ret = _worker_run(need_ports);
    } catch (const std::exception& e) {
        failure = e.what();
        ret     = RESULT_WORKER_STOPPED;
    } catch (...) {
        failure = "unknown exception";
        ret     = RESULT_WORKER_STOPPED;
    }
    if (!failure.empty()) {
        IXO_LOG_ERROR(LOG_COMPONENT, "I/O service worker on lcore "
                                         << _lcore_id << " ended abnormally; the service is "
                                         << "stopped: " << failure);
        // Written before the release store of _stopped, so a thread that has seen the flag with an
        // acquire load can read the string without a lock.
        _stop_reason = failure;
    }
    _stopped.store(true, std::memory_order_release);
    // Still set only when an exception left _service_requests, whose normal paths clear it before
    // they return. Without this step the submitter would not get its request completed, and the
    // reference would be lost.
    if (wait_req* req = _current_req) {
        // Its submitter learns from the result that the worker stopped.
        _current_req = nullptr;
        if (req->reason == dpdk::REASON_ARP && req->data != nullptr)
            dpdk::arp_request_release_query(req);
        // _stopped is already raised at this point, so _submit_wait finds both this result and a
        // stopped service, and returns -ECANCELED instead of 0.
        req->result = RESULT_WORKER_STOPPED;
        _complete(req);
    }
    IXO_LOG_INFO(LOG_COMPONENT,
        "I/O service on lcore " << _lcore_id << " stopped (" << ret << "): " << get_counters());
    // stop() can return right after this store and the service may then be destroyed, so nothing
    // below it may touch a member; the return uses a local.
    _worker_done.store(true, std::memory_order_release);
    return ret;
}

// Prepares the thread and the receive table, then polls until told to end. It returns 1 after a
// completed termination request, and an error code when the set-up fails; other ends come as
// exceptions, which _worker_main catches.
int dpdk_io_service::_worker_run(bool need_ports)
{
    if (rte_lcore_id() == LCORE_ID_ANY || (need_ports && _ports.empty())) {
        IXO_LOG_ERROR(LOG_COMPONENT,
            "I/O service worker on lcore " << _lcore_id << " has no ports; it ends at once");
        return -ENODEV;
    }
    // Linux thread names hold 15 characters and a terminator. The prefix has 8 characters and a
    // 16-bit number at most 5, as in 65535, so 13 is the longest case.
    char name[16];
    std::snprintf(name, sizeof(name), "dpdk-io_%hu", static_cast<uint16_t>(_lcore_id));
    rte_thread_setname(pthread_self(), name);
    ixo::set_thread_priority_safe(0.5, true);

    // Hash tables are registered by name within the process, so the lcore id in the name keeps the
    // tables of two services apart.
    char table_name[16];
    std::snprintf(table_name, sizeof(table_name), "rx-tbl_%hu", static_cast<uint16_t>(_lcore_id));
    struct rte_hash_parameters params;
    std::memset(&params, 0, sizeof(params));
    params.name               = table_name;
    params.entries            = RX_TABLE_ENTRIES;
    // The table hashes and compares the raw bytes of the key. Two equal keys must therefore be
    // equal in every byte, padding included, or a lookup misses the flow.
    params.key_len            = sizeof(flow_key);
    // Null selects the library's default hash function.
    params.hash_func          = nullptr;
    params.hash_func_init_val = 0;
    // Places the table in memory of the worker's own NUMA socket, since this lcore reads it for
    // each UDP frame.
    params.socket_id          = static_cast<int>(rte_socket_id());
    params.extra_flag         = 0;
    _rx_table = rte_hash_create(&params);
    if (_rx_table == nullptr) {
        IXO_LOG_ERROR(LOG_COMPONENT, "I/O service worker on lcore "
                                         << _lcore_id << " could not create its receive table "
                                         << table_name << ": " << rte_strerror(rte_errno));
        return rte_errno;
    }

    // One pass receives from queue 0, transmits, takes back released frames, repeats wake-ups that
    // failed earlier, and finally serves requests. Nothing in it sleeps, so the lcore stays busy
    // even without traffic, and a callback that blocks would stall all ports of this service.
    for (;;) {
        for (dpdk_port* port : _ports)
            _rx_burst(port, 0);
        for (dpdk_port* port : _ports)
            _tx_burst(port);
        for (dpdk_port* port : _ports)
            _rx_release(port);
        if (_retry_head != nullptr) {
            // The end of the walk is fixed beforehand, and each successor is read before the
            // wake-up, because _wake_client may unlink the current client or empty the list. With
            // A, B and C waiting and A woken, B becomes the head, yet the walk goes on to B and C
            // and ends there.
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
        const int ret = _service_requests();
        if (ret != 0)
            return ret;
    }
}

int dpdk_io_service::_complete(wait_req* req)
{
    // Tries again for as long as the queue reports -ENOBUFS, since a lost completion would leave
    // the submitter asleep. Other results go back to the caller: 1 means that the submitter has
    // been woken, and -EAGAIN that the request was put back into the queue. The request's result
    // must be set before this call, as the submitter may read it at once.
    int ret;
    while ((ret = _servq.complete(req)) == -ENOBUFS) {
    }
    return ret;
}

// Serves at most REQUESTS_PER_PASS requests, so that many of them in a row cannot keep the worker
// from its ports. Zero means carry on, 1 that the termination request is complete and the worker
// must end. _current_req names the request in hand, so that _worker_main can complete it if a
// handler throws.
int dpdk_io_service::_service_requests()
{
    for (unsigned i = 0; i < REQUESTS_PER_PASS; ++i) {
        wait_req* req = _servq.take();
        if (req == nullptr)
            return 0;
        _current_req = req;
        switch (req->reason) {
            case dpdk::REASON_NONE:
                // Any request that was put back returns with this reason, so only the pointer kept
                // in _term_req tells the termination request from the others.
                if (req == _term_req) {
                    // The termination request put back earlier.
                    if (_complete(req) == 1) {
                        _term_req    = nullptr;
                        _current_req = nullptr;
                        _free_rx_table();
                        return 1;
                    }
                    // Put back once more; _term_req stays set and recognises it on the next round.
                    break;
                }
                _complete(req);
                break;
            case dpdk::REASON_RX:
            case dpdk::REASON_TX_BUF:
                throw ixo::not_implemented_error("DPDK: _service_requests(): DPDK is still a WIP");
            case dpdk::REASON_FLOW_OPEN:
                _service_flow_open(req);
                break;
            case dpdk::REASON_FLOW_CLOSE:
                _service_flow_close(req);
                break;
            case dpdk::REASON_XPORT_CONNECT:
                _service_xport_connect(req);
                break;
            case dpdk::REASON_XPORT_DISCONNECT:
                _service_xport_disconnect(req);
                break;
            case dpdk::REASON_ARP:
                // Zero means that the request is finished. Otherwise it is parked in an ARP
                // entry's waiting list, and completing it here as well would complete it twice,
                // because _process_arp does so when the answer comes.
                if (_service_arp_request(req) == 0)
                    _complete(req);
                break;
            case dpdk::REASON_LCORE_TERM:
                // The worker may end only once its destroyer has been woken:
                // a request put back (-EAGAIN) comes round again as
                // REASON_NONE and is finished above.
                if (_complete(req) == 1) {
                    // Cleared before leaving, or _worker_main would take the request for an
                    // interrupted one and complete it again.
                    _current_req = nullptr;
                    _free_rx_table();
                    return 1;
                }
                _term_req = req;
                break;
            default:
                IXO_LOG_ERROR(LOG_COMPONENT, "Invalid reason associated with wait request");
                _complete(req);
                break;
        }
        _current_req = nullptr;
    }
    return 0;
}

// Wakes the thread waiting on this client without ever blocking the worker. If the waiter's mutex
// is taken, the client goes on the retry list and the worker loop tries again on its next pass. A
// client already on that list, seen by its non-null next, is not added twice.
void dpdk_io_service::_wake_client(dpdk_io_if* dpdk_io)
{
    wait_req* req = dpdk_io->is_recv
                        ? static_cast<dpdk_recv_io*>(dpdk_io->io_client)->_waiter
                        : static_cast<dpdk_send_io*>(dpdk_io->io_client)->_waiter;
    if (!req->mutex.try_lock()) {
        if (dpdk_io->next == nullptr)
            _retry_list_append(dpdk_io);
        return;
    }
    if (dpdk_io->next != nullptr)
        _retry_list_remove(dpdk_io);
    // The reference is dropped only when done turns from false to true. A second wake-up for the
    // same wait therefore finds done set and releases nothing.
    if (!req->done) {
        req->done = true;
        req->cond.notify_one();
        req->mutex.unlock();
        // Comes after the unlock, because the record that contains the mutex may be freed with
        // this reference.
        dpdk::wait_req_unref(req);
    } else {
        req->mutex.unlock();
    }
}

// Adds the client at the tail of a circular list, which is the place just before the head. A
// single element points to itself, so next is never null for a member, and a null next can serve
// as the mark of a client that is not on the list.
void dpdk_io_service::_retry_list_append(dpdk_io_if* dpdk_io)
{
    if (_retry_head == nullptr) {
        dpdk_io->next = dpdk_io;
        dpdk_io->prev = dpdk_io;
        _retry_head   = dpdk_io;
        return;
    }
    dpdk_io_if* tail  = _retry_head->prev;
    tail->next        = dpdk_io;
    dpdk_io->prev     = tail;
    dpdk_io->next     = _retry_head;
    _retry_head->prev = dpdk_io;
}

// Does nothing for a client that is not on the list, which lets a disconnect call it without
// looking first.
void dpdk_io_service::_retry_list_remove(dpdk_io_if* dpdk_io)
{
    if (dpdk_io->next == nullptr)
        return;
    // A client that is its own successor is the only one, so the list becomes empty.
    if (dpdk_io->next == dpdk_io) {
        _retry_head = nullptr;
    } else {
        dpdk_io->prev->next = dpdk_io->next;
        dpdk_io->next->prev = dpdk_io->prev;
        if (_retry_head == dpdk_io)
            _retry_head = dpdk_io->next;
    }
    // Both links must be cleared, or the client would still count as a member and its next failed
    // wake-up would not be queued.
    dpdk_io->next = nullptr;
    dpdk_io->prev = nullptr;
}

uint16_t dpdk_io_service::_get_unique_client_id()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_client_ids.size() >= MAX_CLIENTS) {
        IXO_LOG_ERROR(LOG_COMPONENT, "Exceeded maximum number of clients");
        throw ixo::runtime_error("DPDK::IO_SERVICE: Exceeded maximum number of clients");
    }
    // Takes the next number and steps over those in use. With 5 and 6 taken and _next_client_id at
    // 5, the loop ends at 7 and leaves 8 for the next call. The 16-bit counter wraps from 65535 to
    // 0.
    uint16_t candidate = _next_client_id++;
    while (_client_ids.count(candidate) != 0) {
        ++candidate;
        _next_client_id = static_cast<uint16_t>(candidate + 1);
    }
    _client_ids.insert(candidate);
    return candidate;
}

/***********************************************************************
 * Requests from client threads
 **********************************************************************/

int dpdk_io_service::_submit_wait(wait_req* req, int64_t timeout_us)
{
    using clock         = std::chrono::steady_clock;
    // A negative timeout means no limit. Even then the wait is cut into slices of STOP_CHECK_US,
    // because a stopped worker no longer serves the queue and a single long sleep might never end.
    const bool bounded  = timeout_us >= 0;
    const auto deadline = clock::now() + std::chrono::microseconds(bounded ? timeout_us : 0);
    // Length of the next wait in microseconds, never beyond the deadline. With 3 seconds left a
    // slice is 10000, with 4 milliseconds left it is 4000, and past the deadline it is 0.
    auto slice_us       = [&]() -> int64_t {
        if (!bounded)
            return STOP_CHECK_US;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
        return std::max<int64_t>(0, std::min<int64_t>(left, STOP_CHECK_US));
    };

    // Queue it; a full ring empties as the worker serves it.
    for (;;) {
        // The return codes tell who finishes the request. After -ENODEV and -ENOBUFS it never
        // entered the queue and stays with the caller, while after -ECANCELED and -ETIMEDOUT it
        // was queued and belongs to the servicing side as well. _resolve_mac depends on this
        // split.
        if (_stopped.load(std::memory_order_acquire))
            return -ENODEV;
        const int ret = _servq.submit(req, slice_us());
        if (ret == 0)
            break;
        if (ret == -ETIMEDOUT)
            break; // queued, not yet completed
        // Tested after the attempt, so a timeout of 0 still gets one try at the queue.
        if (bounded && clock::now() >= deadline)
            return -ENOBUFS;
        ixo::sleep_for_monotonic(QUEUE_FULL_PAUSE);
    }

    // Wait for it, looking now and then whether the worker has stopped.
    std::unique_lock<std::mutex> lock(req->mutex);
    for (;;) {
        // Tested ahead of _stopped, so a request served just before the worker ended still counts
        // as served. Zero says only that the request was completed; what the handler made of it is
        // in req->result.
        if (req->done)
            return req->result == RESULT_WORKER_STOPPED && !is_running() ? -ECANCELED : 0;
        if (_stopped.load(std::memory_order_acquire))
            return -ECANCELED;
        const int64_t slice = slice_us();
        if (bounded && slice == 0)
            return -ETIMEDOUT;
        // A spurious or early wake-up does no harm, because the loop tests done again. The mutex
        // is given up during the wait, which lets the worker set done.
        req->cond.wait_for(lock, std::chrono::microseconds(slice));
    }
}

void dpdk_io_service::_raise_stopped(const char* op) const
{
    std::string text = "I/O service on lcore " + std::to_string(_lcore_id) + " has stopped";
    // The reason may be read only once the service is known to have stopped, since the worker
    // writes the string shortly before it raises the flag.
    if (!is_running() && !_stop_reason.empty())
        text += ": " + _stop_reason;
    IXO_LOG_ERROR(LOG_COMPONENT, op << ": " << text);
    throw ixo::runtime_error("DPDK: " + text);
}

void dpdk_io_service::_check_running(const char* op) const
{
    // An early test that spares the caller a useless request. The worker may still stop right
    // afterwards, and then _submit_wait reports it.
    if (!is_running())
        _raise_stopped(op);
}

bool dpdk_io_service::_serves(const udp_dpdk_link* link) const
{
    // The worker's per-port lists hold exactly its own ports; a link on a
    // port another lcore polls cannot be served here. Their keys are fixed
    // since construction, so any thread may look.
    return link != nullptr && link->get_port() != nullptr
           && _tx_queues.count(link->get_port()->id()) != 0;
}

// Takes the result of a dynamic_cast as it is, so null stands for a missing link or one of another
// type. In the message for an unserved link, port -1 stands for a link without a port.
udp_dpdk_link* dpdk_io_service::_checked_link(udp_dpdk_link* link, const char* op) const
{
    if (link == nullptr) {
        IXO_LOG_ERROR(LOG_COMPONENT, op << ": the link is not a udp_dpdk_link");
        throw ixo::value_error(std::string("DPDK: ") + op + ": the link is not a udp_dpdk_link");
    }
    if (!_serves(link)) {
        const int port_id = link->get_port() != nullptr ? int(link->get_port()->id()) : -1;
        IXO_LOG_ERROR(LOG_COMPONENT, op << ": port " << port_id
                                        << " is not served by the I/O service on lcore "
                                        << _lcore_id);
        throw ixo::value_error(std::string("DPDK: ") + op + ": port " + std::to_string(port_id)
                               + " is not served by the I/O service on lcore "
                               + std::to_string(_lcore_id));
    }
    return link;
}

void dpdk_io_service::_flow_request(
    dpdk::wait_reason reason, udp_dpdk_link* link, bool is_recv, const char* what)
{
    flow_args args{link, is_recv};
    wait_req* req = dpdk::wait_req_create(reason, &args);
    if (req == nullptr) {
        IXO_LOG_ERROR(LOG_COMPONENT, "Could not allocate wait_req to " << what);
        throw ixo::runtime_error(std::string("DPDK: Could not allocate wait_req to ") + what);
    }
    // Blocks until the worker has dealt with the request, so this must not be called from a
    // callback that runs on the worker. With no time limit, a nonzero return can only mean that
    // the worker stopped.
    const int ret = _submit_wait(req, -1);
    dpdk::wait_req_unref(req);
    if (ret != 0)
        _raise_stopped(what);
}

// The checks come first, so a wrong link raises before the worker hears of it. The list then holds
// a shared pointer to the link, which keeps it alive while the clients and the worker use plain
// pointers. The mutex guards that list only, not the worker's tables.
void dpdk_io_service::attach_recv_link(recv_link_if::sptr link)
{
    auto* udp_link =
        _checked_link(dynamic_cast<udp_dpdk_link*>(link.get()), "attach_recv_link");
    _check_running("attach_recv_link");
    _flow_request(dpdk::REASON_FLOW_OPEN, udp_link, true, "attach recv_link");
    std::lock_guard<std::mutex> lock(_mutex);
    _recv_links.push_back(link);
}

void dpdk_io_service::attach_send_link(send_link_if::sptr link)
{
    auto* udp_link =
        _checked_link(dynamic_cast<udp_dpdk_link*>(link.get()), "attach_send_link");
    _check_running("attach_send_link");
    // Runs before the flow request, so when the host cannot be reached the exception leaves
    // nothing to undo. The worker itself serves the ARP request, which is why this method has to
    // be called from another thread.
    udp_link->set_remote_mac(_resolve_mac(udp_link->get_port(), udp_link->get_remote_ipv4()));
    _flow_request(dpdk::REASON_FLOW_OPEN, udp_link, false, "attach send_link");
    std::lock_guard<std::mutex> lock(_mutex);
    _send_links.push_back(link);
}

void dpdk_io_service::detach_recv_link(recv_link_if::sptr link)
{
    // A link that is no UDP link of a port served here (or none) cannot
    // have been attached.
    auto* udp_link = dynamic_cast<udp_dpdk_link*>(link.get());
    if (!_serves(udp_link))
        return;
    // The service lets go of the link even when its worker has stopped: the
    // link holds the context, which holds the service.
    auto forget = [&] {
        std::lock_guard<std::mutex> lock(_mutex);
        _recv_links.remove_if([&](const recv_link_if::sptr& l) { return l.get() == link.get(); });
    };
    // A failure is passed on to the caller, but only after the link has been dropped from the
    // list.
    try {
        _check_running("detach_recv_link");
        _flow_request(dpdk::REASON_FLOW_CLOSE, udp_link, true, "detach recv_link");
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

// Follows detach_recv_link in its order of steps. The request here only takes the pin off the
// remote host's ARP entry, because a send link has no entry in the receive table.
void dpdk_io_service::detach_send_link(send_link_if::sptr link)
{
    auto* udp_link = dynamic_cast<udp_dpdk_link*>(link.get());
    if (!_serves(udp_link))
        return;
    auto forget = [&] {
        std::lock_guard<std::mutex> lock(_mutex);
        _send_links.remove_if([&](const send_link_if::sptr& l) { return l.get() == link.get(); });
    };
    try {
        _check_running("detach_send_link");
        _flow_request(dpdk::REASON_FLOW_CLOSE, udp_link, false, "detach send_link");
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

// Hands the client over to the worker, which keeps this pointer in its lists after the call has
// returned. The client must therefore stay alive until a disconnect request for it has been
// served.
void dpdk_io_service::_connect_client(dpdk_io_if* dpdk_io)
{
    wait_req* req = dpdk::wait_req_create(dpdk::REASON_XPORT_CONNECT, dpdk_io);
    if (req == nullptr) {
        IXO_LOG_ERROR(LOG_COMPONENT, "Could not allocate wait_req to connect xport");
        throw ixo::runtime_error("DPDK: Could not allocate wait_req to connect xport");
    }
    const int ret = _submit_wait(req, -1);
    dpdk::wait_req_unref(req);
    if (ret != 0)
        _raise_stopped("connect xport");
}

// Builds the client on the caller's thread and shows it to the worker only at the end, once its
// fields are set. From the connect on, the worker polls the client's send queue and keeps its
// stock of empty buffers filled up.
send_io_if::sptr dpdk_io_service::make_send_client(send_link_if::sptr send_link,
    size_t num_send_frames,
    send_callback_t cb,
    recv_link_if::sptr /*recv_link*/,
    size_t num_recv_frames,
    recv_callback_t recv_cb,
    send_fc_callback_t fc_cb)
{
    auto* link =
        _checked_link(dynamic_cast<udp_dpdk_link*>(send_link.get()), "make_send_client");
    if (!cb) {
        IXO_LOG_ERROR(LOG_COMPONENT, "make_send_client: a send callback is required");
        throw ixo::value_error("DPDK: make_send_client: a send callback is required");
    }
    _check_running("make_send_client");
    auto self   = shared_from_this();
    auto client = std::make_shared<dpdk_send_io>(self, link, num_send_frames, std::move(cb),
        num_recv_frames, std::move(recv_cb), std::move(fc_cb));
    // The worker casts this pointer to a send or a receive client according to is_recv, so it must
    // be set before the connect request passes _io_if on.
    client->_io_if.io_client = client.get();
    _connect_client(&client->_io_if);
    return client;
}

// Goes through the same steps as make_send_client. On connecting, the worker enters the client in
// two lists: the flow's, through which frames are delivered, and the port's, from which it
// collects the frames the client has given back.
recv_io_if::sptr dpdk_io_service::make_recv_client(recv_link_if::sptr data_link,
    size_t num_recv_frames,
    recv_callback_t cb,
    send_link_if::sptr /*fc_link*/,
    size_t num_send_frames,
    recv_fc_callback_t fc_cb)
{
    auto* link =
        _checked_link(dynamic_cast<udp_dpdk_link*>(data_link.get()), "make_recv_client");
    // The worker calls both for every frame; an empty one would raise there.
    if (!cb || !fc_cb) {
        IXO_LOG_ERROR(LOG_COMPONENT,
            "make_recv_client: a receive callback and a flow-control callback are required");
        throw ixo::value_error(
            "DPDK: make_recv_client: a receive callback and a flow-control callback are required");
    }
    _check_running("make_recv_client");
    auto self   = shared_from_this();
    auto client = std::make_shared<dpdk_recv_io>(
        self, link, num_recv_frames, std::move(cb), num_send_frames, std::move(fc_cb));
    client->_io_if.io_client = client.get();
    _connect_client(&client->_io_if);
    return client;
}

/***********************************************************************
 * Request handlers (worker)
 **********************************************************************/

void dpdk_io_service::_pin_remote(udp_dpdk_link* link, bool attach)
{
    if (link == nullptr || link->get_port() == nullptr)
        return;
    // Counted per link: a send side detached without having been attached
    // takes no pin away from another link to the same host.
    const bool changed = attach ? _pinned_links.insert(link).second : _pinned_links.erase(link) != 0;
    if (!changed)
        return;
    dpdk_port* port = link->get_port();
    // The ARP cache may be used only under this spinlock, while the set of pinned links belongs to
    // the worker and needs none. Attaching one link twice pins once, whereas two links to the same
    // host pin twice, so the entry stays pinned until both are detached.
    spin_guard guard(&port->_arp_spinlock);
    if (attach)
        port->_arp_cache.pin(link->get_remote_ipv4());
    else
        port->_arp_cache.unpin(link->get_remote_ipv4());
}

// A send link only pins its remote host. A receive link gets an empty client list under its
// address and port, which clients join when they connect. A second receive link with the same key
// is refused, as a key leads to one list. Each branch completes the request itself, and
// _service_requests does not look at the returned value.
int dpdk_io_service::_service_flow_open(wait_req* req)
{
    auto* args = static_cast<flow_args*>(req->data);
    if (!args->is_recv) {
        // The ARP entry of the link's remote host stays while it is attached.
        _pin_remote(args->link, true);
        _complete(req);
        return 0;
    }
    const flow_key key = flow_key_of(args->link);
    if (rte_hash_lookup(_rx_table, &key) >= 0) {
        req->result = -EADDRINUSE;
        IXO_LOG_ERROR(LOG_COMPONENT, "Cannot add to RX table");
        _complete(req);
        return -EADDRINUSE;
    }
    auto* list = new flow_client_list();
    // The table takes over the list only when the insertion succeeds; after a failure it is still
    // owned here and has to be deleted.
    if (rte_hash_add_key_data(_rx_table, &key, list) != 0) {
        IXO_LOG_ERROR(LOG_COMPONENT, "Could not add new RX list to table");
        delete list;
        _complete(req);
        return -ENOSPC;
    }
    _complete(req);
    return 0;
}

int dpdk_io_service::_service_flow_close(wait_req* req)
{
    auto* args = static_cast<flow_args*>(req->data);
    if (!args->is_recv) {
        _pin_remote(args->link, false);
        _complete(req);
        return 0;
    }
    const flow_key key = flow_key_of(args->link);
    void* data = nullptr;
    // A flow that is not in the table counts as closed already, so the request completes without
    // an error.
    if (rte_hash_lookup_data(_rx_table, &key, &data) < 0) {
        _complete(req);
        return 0;
    }
    auto* xport_list = static_cast<flow_client_list*>(data);
    // Clients still on the flow would be left pointing at a closed flow. The
    // worker ends on this (the service is stopped, its requesters told so).
    IXO_ASSERT_THROW(xport_list->empty());
    // No lookup can fall between these two steps, because the running worker is the table's only
    // user.
    delete xport_list;
    rte_hash_del_key(_rx_table, &key);
    _complete(req);
    return 0;
}

// Enters a client in the lists the worker polls. With a receive callback it joins the list of its
// link's flow, and if that flow was never opened the request ends with -ENOENT before any list has
// changed. After that it joins the port's receive or transmit list, whichever suits its kind.
int dpdk_io_service::_service_xport_connect(wait_req* req)
{
    auto* dpdk_io = static_cast<dpdk_io_if*>(req->data);
    IXO_ASSERT_THROW(dpdk_io);
    udp_dpdk_link* link    = dpdk_io->link;
    const uint16_t port_id = link->get_port()->id();
    if (dpdk_io->recv_cb) {
        const flow_key key = flow_key_of(link);
        void* data         = nullptr;
        if (rte_hash_lookup_data(_rx_table, &key, &data) < 0) {
            req->result = -ENOENT;
            IXO_LOG_ERROR(LOG_COMPONENT, "Cannot add xport to RX table");
            _complete(req);
            return -ENOENT;
        }
        static_cast<flow_client_list*>(data)->push_back(dpdk_io);
    }
    if (dpdk_io->is_recv) {
        _recv_xports.at(port_id).push_back(static_cast<dpdk_recv_io*>(dpdk_io->io_client));
    } else {
        auto* client = static_cast<dpdk_send_io*>(dpdk_io->io_client);
        _tx_queues.at(port_id).push_back(client);
        // Gives a send client its first stock of empty buffers. If it asked for 32 and the pool
        // yields 20, the loop stops with 20 counted as in use, and _top_up_send_buffers adds the
        // other 12 when buffers come back.
        for (size_t i = 0; i < client->_num_send_frames; ++i) {
            const push_result r = _push_free_buffer(client);
            if (r == push_result::pool_empty) {
                IXO_LOG_ERROR(LOG_COMPONENT, TX_POOL_EMPTY_TEXT);
                bump(_counters.tx_pool_empty);
            }
            if (r != push_result::pushed)
                break;
            ++client->_num_frames_in_use;
        }
    }
    _complete(req);
    return 0;
}

// Takes the client out of the worker's lists and then empties its rings, so that the worker holds
// no pointer to it when the submitter wakes. A missing flow is recorded as -EINVAL, but the rest
// of the clean-up still takes place.
int dpdk_io_service::_service_xport_disconnect(wait_req* req)
{
    auto* dpdk_io = static_cast<dpdk_io_if*>(req->data);
    IXO_ASSERT_THROW(dpdk_io);
    udp_dpdk_link* link    = dpdk_io->link;
    const uint16_t port_id = link->get_port()->id();
    int ret                = 0;
    if (dpdk_io->recv_cb) {
        const flow_key key = flow_key_of(link);
        void* data         = nullptr;
        if (rte_hash_lookup_data(_rx_table, &key, &data) < 0) {
            req->result = -EINVAL;
            ret         = -EINVAL;
            IXO_LOG_ERROR(LOG_COMPONENT, "Cannot remove xport from RX table");
        } else {
            static_cast<flow_client_list*>(data)->remove(dpdk_io);
        }
    }
    void* frame = nullptr;
    if (dpdk_io->is_recv) {
        auto* client = static_cast<dpdk_recv_io*>(dpdk_io->io_client);
        _recv_xports.at(port_id).remove(client);
        // A ring holds bare pointers and frees nothing itself. Both rings can contain frames,
        // those the client has not read yet and those it gave back but _rx_release has not
        // collected, and each must return to the link or its buffer is lost to the pool.
        while (rte_ring_dequeue(client->_recv_queue, &frame) == 0)
            link->release_recv_buff(frame_buff::uptr(static_cast<frame_buff*>(frame)));
        while (rte_ring_dequeue(client->_release_queue, &frame) == 0)
            link->release_recv_buff(frame_buff::uptr(static_cast<frame_buff*>(frame)));
    } else {
        auto* client = static_cast<dpdk_send_io*>(dpdk_io->io_client);
        _tx_queues.at(port_id).remove(client);
        // Filled frames are sent, fresh ones (packet size 0) only freed.
        while (rte_ring_dequeue(client->_send_queue, &frame) == 0) {
            frame_buff::uptr buff(static_cast<frame_buff*>(frame));
            if (buff->packet_size() > 0)
                bump(_counters.tx_frames);
            link->release_send_buff(std::move(buff));
        }
        while (rte_ring_dequeue(client->_buffer_queue, &frame) == 0)
            link->release_send_buff(frame_buff::uptr(static_cast<frame_buff*>(frame)));
    }
    // Must come before the completion: the submitter may destroy the client as soon as it wakes,
    // and the retry list would then point to freed memory.
    _retry_list_remove(dpdk_io);
    _complete(req);
    return ret;
}

/***********************************************************************
 * Receive path (worker)
 **********************************************************************/

int dpdk_io_service::_rx_burst(dpdk_port* port, uint16_t queue)
{
    struct rte_mbuf* bufs[BURST_SIZE];
    // May yield fewer frames than asked for, and none on an idle port. The returned mbufs belong
    // to the worker, and _rx_one either frees each or passes it on.
    const uint16_t n = rte_eth_rx_burst(port->_id, queue, bufs, BURST_SIZE);
    if (n == 0)
        return 0;
    bump(_counters.rx_frames, n);
    for (uint16_t i = 0; i < n; ++i)
        _rx_one(port, queue, bufs[i]);
    return n;
}

// Sorts a single frame and decides who owns it next. ARP frames are handled in place and freed
// here, UDP frames go to _process_udp, and the rest are counted by reason and freed at the end.
// The switch on the reason is reached only by frames to be dropped.
void dpdk_io_service::_rx_one(dpdk_port* port, uint16_t queue, struct rte_mbuf* mbuf)
{
    // Headers and payload are read from the first segment only.
    if (mbuf->nb_segs != 1) {
        IXO_LOG_DEBUG(LOG_COMPONENT, "Dropping packet: multi-segment frame");
        bump(_counters.drop_multi_seg);
        rte_pktmbuf_free(mbuf);
        return;
    }
    const dpdk::rx_verdict v = dpdk::rx_classify(rte_pktmbuf_mtod(mbuf, const uint8_t*),
        rte_pktmbuf_data_len(mbuf), port->_ipv4, port->_netmask, cksum_state(mbuf));
    switch (v.kind) {
        case dpdk::rx_kind::arp:
            bump(_counters.arp_received);
            _process_arp(port, queue,
                rte_pktmbuf_mtod_offset(mbuf, struct rte_arp_hdr*, dpdk::ETHER_HDR_LEN));
            rte_pktmbuf_free(mbuf);
            return;
        case dpdk::rx_kind::udp:
            // The mbuf belongs to _process_udp from this call on, so it must not be freed here.
            _process_udp(port, mbuf, v.key);
            return;
        case dpdk::rx_kind::drop:
            break;
    }
    switch (v.reason) {
        case dpdk::rx_drop::bad_cksum:
            IXO_LOG_WARNING(LOG_COMPONENT, "RX packet has bad IP cksum");
            bump(_counters.drop_bad_cksum);
            break;
        case dpdk::rx_drop::missing_cksum:
            IXO_LOG_WARNING(LOG_COMPONENT, "RX packet missing IP cksum");
            bump(_counters.drop_missing_cksum);
            break;
        case dpdk::rx_drop::truncated:
            IXO_LOG_DEBUG(LOG_COMPONENT, "Dropping packet: runt or truncated headers");
            bump(_counters.drop_truncated);
            break;
        case dpdk::rx_drop::ip_opts_frag:
            IXO_LOG_DEBUG(LOG_COMPONENT, "Dropping packet: IPv4 options or fragment");
            bump(_counters.drop_ip_opts_frag);
            break;
        case dpdk::rx_drop::bad_udp_len:
            IXO_LOG_DEBUG(LOG_COMPONENT, "Dropping packet: bad UDP length");
            bump(_counters.drop_bad_udp_len);
            break;
        case dpdk::rx_drop::not_ip:
            bump(_counters.drop_not_ip);
            break;
        case dpdk::rx_drop::not_for_us:
            bump(_counters.drop_not_for_us);
            break;
        case dpdk::rx_drop::not_udp:
            bump(_counters.drop_not_udp);
            break;
        case dpdk::rx_drop::none:
            break;
    }
    rte_pktmbuf_free(mbuf);
}

int dpdk_io_service::_process_udp(dpdk_port* /*port*/, struct rte_mbuf* mbuf, const flow_key& key)
{
    // Offers the frame to the clients of its flow in the order in which they connected. The first
    // whose callback returns true ends the search. If that callback has emptied buff it consumed
    // the frame itself; otherwise the frame goes into that client's ring.
    void* data = nullptr;
    if (rte_hash_lookup_data(_rx_table, &key, &data) < 0) {
        IXO_LOG_WARNING(LOG_COMPONENT, "Dropping packet: No link entry in rx table");
        bump(_counters.drop_no_flow);
        rte_pktmbuf_free(mbuf);
        return -ENOENT;
    }
    auto* xport_list = static_cast<flow_client_list*>(data);
    if (xport_list->empty()) {
        IXO_LOG_WARNING(LOG_COMPONENT, "Dropping packet: No xports for link");
        bump(_counters.drop_no_clients);
        rte_pktmbuf_free(mbuf);
        return -ENOENT;
    }
    // The frame is wrapped through the link of the first client in the list, and the same link
    // gets it back if it is dropped further down.
    udp_dpdk_link* link = xport_list->front()->link;
    // Converts the mbuf into a frame_buff by putting it into the link's receive list and taking it
    // out again at once. From here on the link, not rte_pktmbuf_free, must be used to release it.
    link->enqueue_recv_mbuf(mbuf);
    frame_buff::uptr buff = link->get_recv_buff(0);
    if (!buff) {
        // The link keeps nothing else in its receive list; this cannot be.
        IXO_LOG_ERROR(LOG_COMPONENT, "Dropping packet: link returned no frame");
        bump(_counters.drop_no_receiver);
        return -ENOENT;
    }
    for (dpdk_io_if* dpdk_io : *xport_list) {
        if (!dpdk_io->recv_cb(buff, link, link))
            continue;
        if (!buff) {
            bump(_counters.rx_delivered);
            return 0;
        }
        struct rte_ring* ring = nullptr;
        size_t* in_use        = nullptr;
        size_t limit          = 0;
        if (dpdk_io->is_recv) {
            auto* client = static_cast<dpdk_recv_io*>(dpdk_io->io_client);
            ring         = client->_recv_queue;
            in_use       = &client->_num_frames_in_use;
            limit        = client->_num_recv_frames;
        } else {
            auto* client = static_cast<dpdk_send_io*>(dpdk_io->io_client);
            ring         = client->_buffer_queue;
            in_use       = &client->_num_frames_in_use;
            limit        = client->_num_send_frames;
        }
        // The client's rings hold no more frames than it asked for; one frame
        // beyond that could not be given back through them. The delivery
        // ring itself may have room for more (its size is a power of two).
        if (*in_use >= limit || rte_ring_enqueue(ring, buff.get()) != 0) {
            // With a limit of 10, an eleventh frame ends here while ten are outstanding, even if
            // the ring has 16 slots.
            link->release_recv_buff(std::move(buff));
            IXO_LOG_WARNING(LOG_COMPONENT, "Dropping packet: No space in recv queue");
            bump(_counters.drop_recv_ring_full);
            return 0;
        }
        // The ring holds the pointer now. Letting go before a successful enqueue would lose the
        // frame, and not letting go would destroy it while the client is using it.
        buff.release();
        // For a receive client the frame stays counted until _rx_release has taken it back, so the
        // limit covers frames that are queued, in the client's hands, or waiting in its release
        // queue.
        ++*in_use;
        bump(_counters.rx_delivered);
        _wake_client(dpdk_io);
        return 0;
    }
    IXO_LOG_WARNING(LOG_COMPONENT, "Dropping packet: No receiver xport found");
    bump(_counters.drop_no_receiver);
    link->release_recv_buff(std::move(buff));
    return -ENOENT;
}

int dpdk_io_service::_rx_release(dpdk_port* port)
{
    int total = 0;
    // Collects the frames that the port's receive clients have finished with and passes their
    // ownership to the flow-control callback. Only this step lowers a receive client's count of
    // frames in use and thereby makes room for new deliveries.
    for (dpdk_recv_io* client : _recv_xports.at(port->_id)) {
        // The count is a snapshot capped at BURST_SIZE. Frames added in the meantime wait for the
        // next pass, so one client cannot hold up the others.
        const unsigned n = std::min<unsigned>(rte_ring_count(client->_release_queue), BURST_SIZE);
        total += static_cast<int>(n);
        udp_dpdk_link* link = client->_io_if.link;
        for (unsigned i = 0; i < n; ++i) {
            void* frame = nullptr;
            if (rte_ring_dequeue(client->_release_queue, &frame) != 0) {
                IXO_LOG_ERROR(LOG_COMPONENT, "RX Q Count doesn't match actual");
                break;
            }
            client->fc_cb(frame_buff::uptr(static_cast<frame_buff*>(frame)), link, link);
            --client->_num_frames_in_use;
            bump(_counters.rx_released);
        }
    }
    return total;
}

/***********************************************************************
 * Transmit path (worker)
 **********************************************************************/

int dpdk_io_service::_tx_burst(dpdk_port* port)
{
    int total = 0;
    // Sends each client's filled frames as far as flow control allows and replaces each one with
    // an empty buffer. The number of frames in the client's custody therefore stays the same; it
    // falls only when a replacement fails, and _top_up_send_buffers raises it again.
    for (dpdk_send_io* client : _tx_queues.at(port->_id)) {
        const unsigned n = std::min<unsigned>(rte_ring_count(client->_send_queue), BURST_SIZE);
        total += static_cast<int>(n);
        udp_dpdk_link* link = client->_io_if.link;
        bool wake           = false;
        for (unsigned i = 0; i < n; ++i) {
            const size_t frame_size = link->get_send_frame_size();
            // Asked before the frame is taken out, so that a refused frame keeps its place and is
            // the first to go on a later pass. The size asked for is the link's full send frame
            // size, not the length of the frame.
            if (client->fc_cb && !client->fc_cb(frame_size))
                break;
            void* frame = nullptr;
            if (rte_ring_dequeue(client->_send_queue, &frame) != 0) {
                IXO_LOG_ERROR(LOG_COMPONENT, "TX Q Count doesn't match actual");
                break;
            }
            client->send_cb(frame_buff::uptr(static_cast<frame_buff*>(frame)), link);
            bump(_counters.tx_frames);
            // One frame left the client's custody; a fresh one replaces it.
            switch (_push_free_buffer(client)) {
                case push_result::pushed:
                    wake = true;
                    break;
                case push_result::pool_empty:
                    IXO_LOG_ERROR(LOG_COMPONENT, TX_POOL_EMPTY_TEXT);
                    bump(_counters.tx_pool_empty);
                    // The sent frame was not replaced, so the client now has one fewer; without
                    // this the top-up would not see the gap.
                    --client->_num_frames_in_use;
                    break;
                case push_result::ring_full:
                    bump(_counters.tx_buffer_ring_full);
                    --client->_num_frames_in_use;
                    break;
            }
        }
        // Called even when nothing was sent, since a client without any buffers has nothing to
        // send and the loop above would do nothing for it.
        if (_top_up_send_buffers(client))
            wake = true;
        // One wake-up per client and pass covers all the buffers added during it.
        if (wake)
            _wake_client(&client->_io_if);
    }
    return total;
}

bool dpdk_io_service::_top_up_send_buffers(dpdk_send_io* client)
{
    // A working set that shrank while the transmit pool was empty grows back
    // as buffers return to it; otherwise a client that lost all its buffers
    // would wait for one for ever. Silent: the shortage was logged when the
    // set shrank, and an empty pool would log here on every pass.
    bool added = false;
    // The bound spreads the refilling of a large set over several passes and leaves time for the
    // other clients.
    for (unsigned i = 0; i < BURST_SIZE && client->_num_frames_in_use < client->_num_send_frames; ++i) {
        if (_push_free_buffer(client) != push_result::pushed)
            break;
        ++client->_num_frames_in_use;
        added = true;
    }
    return added;
}

// Moves one empty buffer from the transmit pool into the client's ring. The count of frames in use
// is left to the caller, because a replacement after a send keeps it unchanged while a first fill
// or a top-up raises it.
dpdk_io_service::push_result dpdk_io_service::_push_free_buffer(dpdk_send_io* client)
{
    udp_dpdk_link* link    = client->_io_if.link;
    frame_buff::uptr fresh = link->get_send_buff(0);
    if (!fresh)
        return push_result::pool_empty;
    if (rte_ring_enqueue(client->_buffer_queue, fresh.get()) != 0) {
        link->release_send_buff(std::move(fresh)); // empty: only freed
        return push_result::ring_full;
    }
    // The ring owns the buffer from here on, so the smart pointer must not destroy it.
    fresh.release();
    return push_result::pushed;
}

/***********************************************************************
 * ARP
 **********************************************************************/

int dpdk_io_service::_process_arp(dpdk_port* port, uint16_t queue, struct rte_arp_hdr* arp_frame)
{
    const struct rte_ether_addr sender_mac = arp_frame->arp_data.arp_sha;
    const uint32_t sender_ipv4             = arp_frame->arp_data.arp_sip;
    bool refused                           = false;
    // A zero or multicast sender address is no host's: learning it would
    // complete waiting resolutions with it, and a reply would go nowhere.
    if (!rte_is_valid_assigned_ether_addr(&sender_mac)) {
        bump(_counters.arp_bad_sender);
        return -EINVAL;
    }
    {
        // Held over both the decision and the action that follows, so that neither the entry found
        // nor the room left in the cache can change between them.
        spin_guard guard(&port->_arp_spinlock);
        dpdk::arp_cache& cache = port->_arp_cache;
        switch (cache.decide(sender_ipv4)) {
            case dpdk::arp_learn::update: {
                arp_entry* entry = cache.find(sender_ipv4);
                rte_ether_addr_copy(&sender_mac, &entry->mac);
                // Each waiting request gets the address in its query before it is completed,
                // because the submitter reads it from there as soon as it wakes. Several requests
                // can wait on one entry, for example the first and the second try of one
                // resolution.
                for (wait_req* req : entry->waiting) {
                    auto* query = static_cast<arp_query*>(req->data);
                    if (query != nullptr)
                        rte_ether_addr_copy(&sender_mac, &query->mac);
                    dpdk::arp_request_release_query(req);
                    _complete(req);
                }
                // The completed requests may have been freed, and pointers left here would be
                // completed again at the sender's next ARP frame.
                entry->waiting.clear();
                break;
            }
            case dpdk::arp_learn::learn: {
                arp_entry* entry = dpdk::arp_entry_create(sender_mac);
                if (entry == nullptr) {
                    bump(_counters.arp_no_memory);
                    return -ENOMEM;
                }
                try {
                    if (!cache.insert_learned(sender_ipv4, entry))
                        dpdk::arp_entry_destroy(entry); // decided with room: cannot be
                } catch (...) {
                    // The entry has not been handed over when the insertion throws, so it is
                    // destroyed before the exception goes on to end the worker.
                    dpdk::arp_entry_destroy(entry);
                    throw;
                }
                break;
            }
            case dpdk::arp_learn::refuse:
                // Full: a sender nobody asked for would only grow the heap.
                bump(_counters.arp_not_learned);
                refused = true;
                break;
        }
    }
    // The line is written after the spinlock has been released, so that other users of the cache
    // do not spin while it is formatted.
    if (refused) {
        // The logger holds back all but a few of these per second.
        const auto* ip = reinterpret_cast<const uint8_t*>(&sender_ipv4);
        IXO_LOG_WARNING(LOG_COMPONENT, "Port " << port->_id << ": ARP cache full ("
                                               << port->_arp_cache.capacity()
                                               << " entries), sender " << unsigned(ip[0]) << '.'
                                               << unsigned(ip[1]) << '.' << unsigned(ip[2])
                                               << '.' << unsigned(ip[3]) << " not learned");
    }
    // A sender that was not learned is answered all the same, because the reply is made from the
    // received frame and needs no cache entry.
    if (dpdk::arp_wants_reply(*arp_frame, port->_ipv4)) {
        if (port->_arp_reply(queue, arp_frame) == 0)
            bump(_counters.arp_replies);
        else
            bump(_counters.arp_tx_failed);
    }
    return 0;
}

// Broadcasts a request for the owner of an address. A failure is logged and counted, but
// _service_arp_request does not act on it: the requester stays in the waiting list, and the second
// try of _resolve_mac sends another request.
int dpdk_io_service::_send_arp_request(dpdk_port* port, uint16_t queue, uint32_t ipv4)
{
    struct rte_mbuf* mbuf = rte_pktmbuf_alloc(port->_tx_pool);
    if (mbuf == nullptr) {
        IXO_LOG_WARNING(LOG_COMPONENT, "Could not allocate packet buffer for ARP request");
        bump(_counters.arp_tx_failed);
        return -ENOMEM;
    }
    auto* eth = rte_pktmbuf_mtod(mbuf, struct rte_ether_hdr*);
    std::memset(&eth->dst_addr, 0xff, sizeof(eth->dst_addr));
    rte_ether_addr_copy(&port->_mac, &eth->src_addr);
    eth->ether_type = rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP);

    // The ARP header follows directly after the Ethernet header.
    auto* arp         = reinterpret_cast<struct rte_arp_hdr*>(eth + 1);
    arp->arp_hardware = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    arp->arp_protocol = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    arp->arp_hlen     = RTE_ETHER_ADDR_LEN;
    arp->arp_plen     = sizeof(uint32_t);
    arp->arp_opcode   = rte_cpu_to_be_16(RTE_ARP_OP_REQUEST);
    rte_ether_addr_copy(&port->_mac, &arp->arp_data.arp_sha);
    // Copied without a swap, as this address and the target's are kept in network byte order,
    // unlike the host-order constants above.
    arp->arp_data.arp_sip = port->_ipv4;
    // The target's hardware address is what the request asks for, so the field is sent as zero.
    std::memset(&arp->arp_data.arp_tha, 0, sizeof(arp->arp_data.arp_tha));
    arp->arp_data.arp_tip = ipv4;

    // 14 bytes of Ethernet header and 28 of ARP make 42. The headers were written straight into
    // the buffer, so both lengths have to be set by hand.
    constexpr uint16_t frame_len = dpdk::ETHER_HDR_LEN + dpdk::ARP_HDR_LEN;
    mbuf->data_len               = frame_len;
    mbuf->pkt_len                = frame_len;
    // The driver takes over only the packets it accepts, so a refused mbuf is still owned here and
    // must be freed.
    if (rte_eth_tx_burst(port->_id, queue, &mbuf, 1) != 1) {
        IXO_LOG_WARNING(LOG_COMPONENT, "ARP request not sent: Descriptor ring full");
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return -EAGAIN;
    }
    bump(_counters.arp_requests);
    return 0;
}

// Answers an address query from the cache, or parks it until the answer comes. -EAGAIN means that
// the request now sits in an entry's waiting list and must be left alone. Zero means that it is
// finished, for good or ill, with its query reference already released, and that the caller has to
// complete it.
int dpdk_io_service::_service_arp_request(wait_req* req)
{
    auto* query = static_cast<arp_query*>(req->data);
    {
        // The worker takes no strong reference to the context: dropping the
        // last one here would destroy the context, and this service with
        // it, on the lcore. The port is one of this service's own.
        const bool ctx_sptr = !_ctx.expired();
        IXO_ASSERT_THROW(ctx_sptr);
        dpdk_port* port = nullptr;
        for (dpdk_port* p : _ports) {
            if (p->_id == query->port_id)
                port = p;
        }
        // Only this worker may transmit on the ports it polls.
        if (port == nullptr) {
            IXO_LOG_ERROR(LOG_COMPONENT, "ARP request for port "
                                             << query->port_id
                                             << ", which this I/O service does not serve");
            req->result = -ENODEV;
            dpdk::arp_request_release_query(req);
            return 0;
        }
        int result = 0;
        {
            spin_guard guard(&port->_arp_spinlock);
            dpdk::arp_cache& cache = port->_arp_cache;
            if (arp_entry* known = cache.find(query->ipv4)) {
                // A zero address marks an entry whose answer is still outstanding.
                if (!rte_is_zero_ether_addr(&known->mac)) {
                    rte_ether_addr_copy(&known->mac, &query->mac);
                } else {
                    known->waiting.push_back(req);
                    // Sent although an earlier request may be under way, which is what makes the
                    // second try of _resolve_mac a real repetition on the wire.
                    _send_arp_request(port, 0, query->ipv4);
                    result = -EAGAIN;
                }
            } else {
                const struct rte_ether_addr zero = {};
                arp_entry* entry                 = dpdk::arp_entry_create(zero);
                if (entry == nullptr) {
                    result = -ENOMEM;
                } else {
                    // A local requester is never refused: a full cache
                    // gives up an entry nothing depends on, if it has one.
                    if (cache.full()) {
                        if (arp_entry* victim = cache.take_victim()) {
                            dpdk::arp_entry_destroy(victim);
                            bump(_counters.arp_evicted);
                        }
                    }
                    try {
                        // The request joins the entry before the entry joins the cache, and both
                        // happen under the spinlock, so a pending entry is never seen there
                        // without its requester.
                        entry->waiting.push_back(req);
                        cache.insert_pending(query->ipv4, entry);
                    } catch (...) {
                        // The exception ends the worker, and _worker_main then completes this
                        // request, so the entry about to be destroyed has to let go of it first.
                        entry->waiting.clear();
                        dpdk::arp_entry_destroy(entry);
                        throw;
                    }
                    _send_arp_request(port, 0, query->ipv4);
                    result = -EAGAIN;
                }
            }
        }
        if (result == -EAGAIN)
            return result; // completed when the answer arrives
        if (result == -ENOMEM) {
            // Stored nowhere, so completed now: nothing is left behind and
            // the requester goes on to its next try at once.
            bump(_counters.arp_no_memory);
            req->result = -ENOMEM;
        }
    }
    dpdk::arp_request_release_query(req);
    return 0;
}

// Finds the hardware address of a host by asking the worker up to twice, the caller sleeping
// meanwhile. The query is shared by this function and its requests, each with its own reference,
// so an answer that arrives after a timeout still writes into live memory.
struct rte_ether_addr dpdk_io_service::_resolve_mac(dpdk_port* port, uint32_t ipv4)
{
    struct rte_ether_addr mac;
    if ((ipv4 | port->netmask()) == UINT32_MAX) {
        std::memset(&mac, 0xff, sizeof(mac));
        return mac;
    }
    arp_query* query = dpdk::arp_query_create(port->id(), ipv4);
    wait_req* first  = query != nullptr ? dpdk::arp_request_create(query) : nullptr;
    if (first == nullptr) {
        dpdk::arp_query_unref(query);
        IXO_LOG_ERROR(LOG_COMPONENT, "Could not allocate wait_req for ARP request");
        throw ixo::runtime_error("DPDK: Could not allocate wait_req for ARP request");
    }
    // A request that never reached the queue still holds its query
    // reference; one that did is the servicer's to finish.
    auto submit = [&](wait_req* req, int64_t timeout_us) {
        const int ret = _submit_wait(req, timeout_us);
        if (ret == -ENODEV || ret == -ENOBUFS)
            dpdk::arp_request_release_query(req);
        // The result is read only after a completed wait, because otherwise the worker may still
        // be about to write it. Zero from _submit_wait alone is not enough, as a completed request
        // may carry an error such as -ENOMEM.
        return ret == 0 && req->result == 0;
    };
    bool answered = submit(first, ARP_FIRST_WAIT_US);
    wait_req* second = nullptr;
    // A stopped worker would serve no second request, so that case goes straight to the error
    // handling below.
    if (!answered && is_running()) {
        // A new request is needed, since the first may still be parked in the ARP entry. One
        // answer then completes both, and both point to the same query.
        second = dpdk::arp_request_create(query);
        if (second == nullptr) {
            dpdk::wait_req_unref(first);
            dpdk::arp_query_unref(query);
            IXO_LOG_ERROR(LOG_COMPONENT, "Could not allocate wait_req for ARP request");
            throw ixo::runtime_error("DPDK: Could not allocate wait_req for ARP request");
        }
        answered = submit(second, ARP_SECOND_WAIT_US);
    }
    dpdk::wait_req_unref(first);
    dpdk::wait_req_unref(second);
    // The address in the query is meaningful only after an answer, and it is copied before the
    // last reference held here is dropped.
    if (answered)
        rte_ether_addr_copy(&query->mac, &mac);
    dpdk::arp_query_unref(query);
    if (!answered) {
        // Separates a service that has stopped, which raises a runtime_error with its reason, from
        // a host that stayed silent, which raises an io_error.
        if (!is_running())
            _raise_stopped("attach send_link");
        throw ixo::io_error("DPDK: Could not reach host");
    }
    return mac;
}

}} // namespace ixo::transport
