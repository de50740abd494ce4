// The per-lcore I/O service: a worker that busy-polls its ports, answers and
// issues ARP, demultiplexes received UDP datagrams to the clients of their
// flow, transmits the clients' frames and serves the requests that other
// threads put into its service queue.
//
// Sources: dpdk_io_service.cpp (lifecycle, the loop: one pass is poll_once,
// and the request dispatch), io_service_requests.cpp (the client-thread
// calls that make requests). The service holds objects of its own, each
// given what it shares with the others by reference: rx_step (receive and
// release; it owns the receive table), tx_step (transmit), arp_step (ARP:
// frames, resolutions, the tables' clock, the pins of attached send links),
// request_handlers (flows and client connections) and client_wakeups (the
// clients' wake-ups and their retry list).
#pragma once

#include "transport/arp/arp_query.hpp"
#include "transport/service/arp_step.hpp"
#include "transport/service/client_id_pool.hpp"
#include "transport/service/client_wakeups.hpp"
#include "transport/service/flow_table.hpp"
#include "transport/observe/io_counters.hpp"
#include "transport/service/link_registry.hpp"
#include "transport/service/request_handlers.hpp"
#include "transport/service/rx_step.hpp"
#include "transport/service/tx_step.hpp"
#include "transport/wire/rx_classify.hpp"
#include "transport/bringup/tx_stage.hpp"
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <ixolib/transport/io_service.hpp>
#include <rte_arp.h>
#include <rte_ether.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ixo { namespace transport {

class udp_dpdk_link;
class dpdk_recv_io;
struct dpdk_io_if;

namespace dpdk {
class dpdk_ctx;
class dpdk_port;
struct client_state;
struct recv_client_state;
struct send_client_state;

// The worker's life: it polls while running, ends its loop once terminating
// (termination served, or something raised on the lcore) and is done after
// its last write to the service.
enum class worker_state : uint8_t { running, terminating, done };

// One port of a service and the clients the worker serves on it, in
// connection order.
struct port_clients
{
    dpdk_port* port;
    std::vector<send_client_state*> send_clients;
    std::vector<recv_client_state*> recv_clients;
    tx_stage* stage;              // the port's own (queue 0), bound to the worker while it runs
    size_t next_send_client  = 0; // where the transmit step resumes (worker only)
    size_t next_release_turn = 0; // the receive client the receive step takes back from next (worker only)
};

// The entry of port_id among a service's ports, or null.
const port_clients* find_port(const std::vector<port_clients>& ports, uint16_t port_id);
port_clients* find_port(std::vector<port_clients>& ports, uint16_t port_id);

// The data of REASON_FLOW_OPEN and REASON_FLOW_CLOSE requests.
struct flow_args
{
    udp_dpdk_link* link;
    bool is_recv;
    size_t clients = 0; // out: the clients still on a flow whose close was refused
    int result     = 0; // out: the handler's result, for the caller
};
} // namespace dpdk

class dpdk_io_service
    : public virtual io_service
    , public std::enable_shared_from_this<dpdk_io_service>
{
public:
    using sptr = std::shared_ptr<dpdk_io_service>;

    // Frames asked from a port per receive poll, taken from one send client
    // and released buffers taken from one receive client per pass: bounds
    // the latency of one pass.
    static constexpr unsigned BURST_SIZE = 16;
    // The worker's thread priority (set_thread_priority_safe, realtime).
    static constexpr float WORKER_PRIORITY = 0.5f;
    // Requests served per pass, so that the ports are polled again soon.
    static constexpr unsigned REQUESTS_PER_PASS = 32;
    // Receive clients a busy pass takes released frames back from, in turn,
    // once a port has more: with many flows each client gets a frame or two
    // per burst, and taking them back every pass would cost a ring
    // operation and the user's ring lines per frame. Idle passes take back
    // from all, so no release waits for long.
    static constexpr unsigned RELEASE_TURNS    = 4;
    static constexpr unsigned RX_TABLE_ENTRIES = 128;
    // Client ids over the service's lifetime (ring names hold the id).
    static constexpr size_t MAX_CLIENTS = 2048;

    // Creates the service and launches its worker on lcore_id. The ports are
    // borrowed; the context owns them. ctx is the context the service belongs
    // to, held weakly. Raises ixo::runtime_error "DPDK: I/O
    // service cannot launch on busy lcore" (also for the main lcore), or
    // "... on lcore N: not an EAL lcore".
    static sptr make(std::weak_ptr<dpdk::dpdk_ctx> ctx,
        unsigned lcore_id,
        std::vector<dpdk::dpdk_port*> ports,
        size_t servq_depth);
    // A service whose passes its caller drives (tests): nothing is launched
    // and lcore_id only names its queue and table. The caller runs
    // start_worker() on the thread that polls, then poll_once() until it
    // returns false, then end_worker(); or run_worker() for all three.
    static sptr make_unlaunched(std::weak_ptr<dpdk::dpdk_ctx> ctx,
        unsigned lcore_id,
        std::vector<dpdk::dpdk_port*> ports,
        size_t servq_depth);

    dpdk_io_service(std::weak_ptr<dpdk::dpdk_ctx> ctx,
        unsigned lcore_id,
        std::vector<dpdk::dpdk_port*> ports,
        size_t servq_depth,
        bool launch = true);
    // Stops the worker (stop()), then releases what it left.
    ~dpdk_io_service() override;

    // Stops the worker as the destructor does: sends REASON_LCORE_TERM and
    // waits until the worker no longer reads the service or its ports. From
    // then on the service is stopped (is_running() false) and its public
    // operations raise "DPDK: I/O service on lcore N has stopped". Returns at
    // once when the worker has already ended. The DPDK context calls it
    // before it frees the ports. Must not run on the worker.
    void stop();

    dpdk_io_service(const dpdk_io_service&)            = delete;
    dpdk_io_service& operator=(const dpdk_io_service&) = delete;

    // The public operations run on the caller's thread and return once the
    // worker has served their request. They raise ixo::runtime_error when the
    // worker has stopped (ended at start or abnormally). Attaching and
    // creating clients raise ixo::value_error for a link that is not a
    // udp_dpdk_link on a port of this service (such a link cannot have been
    // attached, so detaching it changes nothing), and client creation for a
    // missing callback the worker would call (a receive client's receive
    // and flow-control callbacks, a send client's send callback). Steps out
    // of the order of use raise ixo::runtime_error naming the link and what
    // to do, and change nothing: a client on a side not attached (send, or
    // receive for a client with a receive callback), detaching a receive
    // side that still has clients; so does attaching a receive link to a
    // full receive table.
    void attach_recv_link(recv_link_if::sptr link) override;
    void attach_send_link(send_link_if::sptr link) override;
    void detach_recv_link(recv_link_if::sptr link) override;
    void detach_send_link(send_link_if::sptr link) override;

    send_io_if::sptr make_send_client(send_link_if::sptr send_link,
        size_t num_send_frames,
        send_callback_t cb,
        recv_link_if::sptr recv_link,
        size_t num_recv_frames,
        recv_callback_t recv_cb,
        send_fc_callback_t fc_cb) override;

    recv_io_if::sptr make_recv_client(recv_link_if::sptr data_link,
        size_t num_recv_frames,
        recv_callback_t cb,
        send_link_if::sptr fc_link,
        size_t num_send_frames,
        recv_fc_callback_t fc_cb) override;
    // One receive client for several links of one port (see dpdk_recv_io):
    // the receive side of each must be attached. Raises as make_recv_client.
    std::shared_ptr<dpdk_recv_io> make_recv_client(const std::vector<recv_link_if::sptr>& links,
        size_t num_recv_frames,
        recv_callback_t cb,
        recv_fc_callback_t fc_cb);
    // The short forms of io_service.
    using io_service::make_recv_client;
    using io_service::make_send_client;

    // The worker's steps. start_worker names the calling thread after the
    // lcore (unless it is the main lcore) and creates the receive table: 0,
    // or rte_errno. poll_once is one pass: receive (every port), transmit
    // (every port), release (every port), the retry list, requests, the ARP
    // clock (every ARP_CLOCK_PASSES passes), then one flush of every port's
    // transmit stage;
    // false once the worker must end (it served the termination, or
    // something raised, which it logs and records). end_worker completes the
    // request it was serving when it raised and marks the worker done.
    int start_worker();
    bool poll_once();
    void end_worker(int ret);
    // start_worker, poll_once while it returns true, end_worker.
    int run_worker();

    dpdk::worker_state state() const { return _state.load(std::memory_order_acquire); }
    unsigned get_lcore_id() const { return _lcore_id; }
    // False once the worker has ended. Besides termination it ends at start
    // (no ports, no receive table) or when something raises on the lcore:
    // a refused request reason or a callback that raises. The reason is logged at error level; from then on the ports
    // are no longer polled, every public operation (and the one whose
    // request was being served) raises ixo::runtime_error "DPDK: I/O service
    // on lcore N has stopped: <reason>", client destructors return without
    // the worker, freeing the frames still in their rings themselves
    // (filled send frames unsent), and destroying the service returns at
    // once.
    bool is_running() const { return state() == dpdk::worker_state::running; }
    // The attached links, one entry per attached side, with their clients;
    // readable from any thread, costs the worker nothing.
    std::vector<dpdk::link_snapshot> get_link_snapshots() const { return _registry.snapshots(); }
    // Where the frames went so far; readable from any thread.
    dpdk::io_counters get_counters() const { return _counters.snapshot(); }

    // Makes every cancellable wait give up, now and later (context's
    // cancel_waits). Async-signal-safe.
    static void cancel_waits() noexcept;
    static bool waits_cancelled() noexcept;

private:
    // The clients take ids, submit their disconnection and register
    // themselves; the tests reach the queue and the retry list through
    // their peer (tests/support/io_service_peer.hpp).
    friend struct dpdk::client_state;
    friend struct io_service_test_peer;

    // Submits req to the worker and waits for its completion, but gives up
    // when the worker has stopped. timeout_us < 0 waits without limit.
    // 0 once completed; -ETIMEDOUT (still queued, completed later);
    // -ENODEV when the worker had stopped before req was queued; -ECANCELED
    // when it stopped before completing req (if it did not complete req
    // as it stopped, req stays queued until the service is destroyed);
    // -ENOBUFS when the queue stayed full until the deadline (not queued).
    // A full queue is retried. cancellable: also gives up (-EINTR, req
    // stays queued and is completed later) once cancel_waits() was called;
    // for waits on the network.
    int _submit_wait(dpdk::wait_req* req, int64_t timeout_us = -1, bool cancellable = false);

    // Raises ixo::runtime_error "DPDK: I/O service on lcore N has stopped"
    // (with the reason, if any) unless the worker runs; op goes to the log.
    void _check_running(const char* op) const;

    // Client ids over the service's lifetime; raises ixo::runtime_error
    // "DPDK::IO_SERVICE: Exceeded maximum number of clients".
    uint16_t _get_unique_client_id();

    static int _io_worker(void* arg);
    // One pass, without the raise handling of poll_once.
    void _pass();
    // Records why the worker ends abnormally and ends its loop.
    void _fail(const std::string& reason);
    // Serves up to REQUESTS_PER_PASS requests: each to its handler.
    void _service_requests();
    // Completes the termination request; the worker ends once it has.
    void _finish_termination(dpdk::wait_req* req);
    // Completes req, retrying while the ring has no room to put it back.
    int _complete(dpdk::wait_req* req);
    // The wake-ups of the receive and transmit steps.
    void _wake_client(dpdk_io_if* dpdk_io) { _wakeups.wake(dpdk_io); }
    void _wake_clients(dpdk_io_if* const* clients, unsigned n) { _wakeups.wake(clients, n); }

    // Shared by the public operations.
    bool _serves(const udp_dpdk_link* link) const;
    // link, if it is a UDP link on a port of this service; else raises
    // ixo::value_error naming op.
    udp_dpdk_link* _checked_link(udp_dpdk_link* link, const char* op) const;
    // The served request's record, with the handler's result.
    dpdk::flow_args _flow_request(
        dpdk::wait_reason reason, udp_dpdk_link* link, bool is_recv, const char* what);
    // Submits req (the creator's reference) and waits; raises as stopped
    // when the worker did not serve it. The handler's result.
    int _submit_or_raise(dpdk::wait_req_ptr req, const char* what);
    // Connects a new client; raises (naming op) when the worker refused it.
    void _connect_client(dpdk::client_state& client, const char* op);
    // The connection of one client's entry (its own or a further link's).
    void _connect_entry(dpdk_io_if* dpdk_io, const char* op);
    [[noreturn]] void _raise_stopped(const char* op) const;
    // The MAC of ipv4 on port, by an ARP resolution the worker serves;
    // raises when no answer comes (attach_send_link).
    struct rte_ether_addr _resolve_mac(dpdk::dpdk_port* port, uint32_t ipv4);

    std::weak_ptr<dpdk::dpdk_ctx> _ctx;
    uint32_t _lcore_id;
    // Every port of the service with its clients; the set of ports is fixed
    // since construction, the clients on each changed by the request
    // handlers only.
    std::vector<dpdk::port_clients> _port_clients;
    dpdk::service_queue _servq;
    // The clients' wake-ups and their retry list (worker only).
    dpdk::client_wakeups _wakeups;
    // The attached links and the clients (client threads).
    dpdk::link_registry _registry;
    std::mutex _mutex; // guards _client_ids
    dpdk::client_id_pool _client_ids{MAX_CLIENTS};

    // Left running once the worker will take no further request; done is
    // its very last write to the service.
    std::atomic<dpdk::worker_state> _state{dpdk::worker_state::running};
    // The EAL lcore the worker runs on (LCORE_ID_ANY: none, or the main
    // lcore); stop() waits for it to be free again.
    unsigned _worker_lcore = LCORE_ID_ANY;
    // Request being served, completed if a handler raises on the lcore.
    dpdk::wait_req* _current_req = nullptr;
    // Why the worker ended abnormally; written before _state leaves running.
    std::string _stop_reason;
    // Termination request put back by complete (-EAGAIN): the worker ends
    // only after it has been completed.
    dpdk::wait_req* _term_req = nullptr;
    // Serialises stop(); _joined: the lcore has been waited for.
    std::mutex _stop_mutex;
    bool _joined = false;
    // Shared with the service's objects, which are given it by reference.
    dpdk::io_counters_live _counters;
    // Frames freed on the worker during a pass, given back to their pools
    // in bulk at its end (worker only; the ports' stages lend it to
    // release_recv_buff on the worker). _bound: the stages are this
    // worker's, from start_worker until end_worker's drain.
    dpdk::mbuf_free_batch _freed;
    bool _bound = false;
    // The worker's objects (worker only).
    dpdk::tx_step _tx{_counters, _wakeups};
    dpdk::arp_step _arp{_port_clients, _servq, _counters, _ctx};
    // Owns the receive table, which the request handlers change.
    dpdk::rx_step _rx{_counters, _freed, _wakeups, _arp};
    dpdk::request_handlers _handlers{_port_clients, _rx.flows(), _arp, _tx, _wakeups, _servq, _counters};
};

}} // namespace ixo::transport
