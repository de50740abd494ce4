// What an I/O client shares with its service's worker: the part the worker
// keeps pointers to, the two rings between user and worker, the standing
// request the user sleeps on, and the callbacks. Internal to the transport;
// the public client classes only hold it.
#pragma once

#include <ixolib/transport/dpdk/service_queue.hpp>
#include <ixolib/transport/dpdk_io_service_client.hpp>
#include <ixolib/transport/frame_buff.hpp>
#include <ixolib/transport/io_service.hpp>
#include <rte_ring.h>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ixo { namespace transport {

class dpdk_io_service;
class udp_dpdk_link;

namespace dpdk {
class dpdk_ctx;
struct client_state;
} // namespace dpdk

// Names: a client is "client" throughout. Kept under their established names:
// dpdk_io_if, its io_client and io_srv fields, the request handlers
// request_handlers::_service_xport_connect / _service_xport_disconnect and the texts that say
// "xport" ("Cannot add xport to RX table", "No xports for link"); the no-op
// frame_buff::deleter; and the interface members the DPDK link does not use
// (the other link and frame count of make_recv_client / make_send_client,
// recv_buff_size, send_buff_size, the timeouts of a link's get_*_buff).

// The part of a client that the I/O service keeps pointers to.
struct dpdk_io_if
{
    dpdk_io_if(bool is_recv_,
        udp_dpdk_link* link_,
        std::shared_ptr<dpdk_io_service> io_srv_,
        io_service::recv_callback_t recv_cb_)
        : is_recv(is_recv_)
        , link(link_)
        , io_srv(std::move(io_srv_))
        , recv_cb(std::move(recv_cb_))
    {}

    bool is_recv;                            // receive client, else send client
    udp_dpdk_link* link;                     // not owned
    std::shared_ptr<dpdk_io_service> io_srv; // keeps the service alive
    io_service::recv_callback_t recv_cb;     // called by the worker; may be empty
    dpdk::client_state* io_client = nullptr; // the client state holding this
    dpdk_io_if* next              = nullptr; // retry list of the service; null when unlisted
    dpdk_io_if* prev              = nullptr;
};

namespace dpdk {

// Slots of each client ring: the smallest power of two >= num_frames + 1, so
// that the ring (which keeps one slot free) holds every frame of the client.
// Raises ixo::value_error when no DPDK ring can be that large.
size_t client_ring_size(size_t num_frames);

// The name of a client ring: "rx%hu-%hu" / "tx%hu-%hu" (port id, client id)
// for the ring from worker to client, "~rx%hu-%hu" / "~tx%hu-%hu" for the
// ring back to the worker.
std::string client_ring_name(bool is_recv, bool to_worker, uint16_t port_id, uint16_t client_id);

// A client's two single-producer, single-consumer rings, freed together.
// A receive client gets received frames through to_client() and gives them
// back through to_worker(); a send client gets empty frames through
// to_client() and hands filled ones over through to_worker().
class client_rings
{
public:
    client_rings() = default;
    // Both rings, sized for num_frames and named after the kind, port and
    // client, on the caller's socket. Raises ixo::runtime_error.
    client_rings(bool is_recv, uint16_t port_id, uint16_t client_id, size_t num_frames);
    ~client_rings();
    client_rings(client_rings&& other) noexcept;
    client_rings& operator=(client_rings&& other) noexcept;
    client_rings(const client_rings&)            = delete;
    client_rings& operator=(const client_rings&) = delete;

    struct rte_ring* to_client() const { return _to_client; }
    struct rte_ring* to_worker() const { return _to_worker; }

    // Frees the packet buffer of every frame left in both rings (nothing is
    // sent); the number freed.
    size_t free_frames();

private:
    struct rte_ring* _to_client = nullptr;
    struct rte_ring* _to_worker = nullptr;
};

// A client's standing request: the user arms it and sleeps on it while its
// incoming ring is empty, the worker completes it after a delivery. An armed
// request holds the reference the worker drops when it completes it; one
// still armed when the client goes (a wait that timed out) gives it up here.
class standing_request
{
public:
    // REASON_RX or REASON_TX_BUF with the client's dpdk_io_if as data, done
    // set (nobody waits). Raises ixo::runtime_error without DPDK heap.
    standing_request(bool is_recv, dpdk_io_if* data);
    ~standing_request();
    standing_request(const standing_request&)            = delete;
    standing_request& operator=(const standing_request&) = delete;

    wait_req* get() const { return _req.get(); }

    // User side: one frame from ring; timeout in ms: 0 = do not wait,
    // negative = no limit. Null if none came in time.
    frame_buff* take_frame(struct rte_ring* ring, int32_t timeout_ms);
    // User side: up to n frames from ring in one dequeue; when it is empty,
    // waits as take_frame for one, then takes what else is there. The number
    // taken.
    size_t take_frames(struct rte_ring* ring, frame_buff** frames, size_t n, int32_t timeout_ms);

    // Worker side: completes an armed request without blocking. False when
    // its mutex is busy (the caller tries again later).
    bool wake();

    // Worker side: whether the user has armed the request (it waits, or a
    // wait timed out). The user sets it before it looks at its ring again,
    // so a worker that puts a frame into the ring, then issues a full
    // fence, then sees it clear, needs no wake-up: the user will find the
    // frame itself.
    bool armed() const { return !_req->done.load(std::memory_order_relaxed); }
    // Worker side: the armed user waits against a short deadline, so it
    // must be woken by the first frame put into its ring; one that waits
    // longer, or without limit, may be woken later, for several at once.
    bool wants_first_frame() const { return _deadline_wait.load(std::memory_order_relaxed); }
    // A deadline this close (ms) may pass before a held-back wake-up comes:
    // half of a 511-frame set takes about 3 ms to leave an af_packet port
    // at 8000 bytes, 1 ms a tap.
    static constexpr int32_t SHORT_WAIT_MS = 10;

private:
    // Under the request's mutex: sets done and gives up the armed reference.
    void _disarm();

    wait_req_ptr _req;
    std::atomic<bool> _deadline_wait{false}; // short deadline; set by the user before it arms
};

// User side: gives frames to a ring that has room for every frame of its
// client, up to 16 per ring operation, skipping null entries; a frame that
// does not fit was never the client's, and its buffer is freed rather than
// lost (logged).
void give_back_frames(struct rte_ring* ring, frame_buff* const* frames, size_t n);

// The REASON_XPORT_DISCONNECT request of a client, made up front so that
// destruction cannot fail. Raises ixo::runtime_error without DPDK heap.
wait_req_ptr make_disconnect_request(dpdk_io_if* io_if);

// A count that only the worker changes and any thread may read: relaxed
// loads and stores, no locked instruction on the data path.
class worker_count
{
public:
    operator size_t() const { return _n.load(std::memory_order_relaxed); }
    worker_count& operator++()
    {
        _n.store(_n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return *this;
    }
    worker_count& operator--()
    {
        _n.store(_n.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        return *this;
    }
    worker_count& operator+=(size_t n)
    {
        _n.store(_n.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        return *this;
    }
    worker_count& operator-=(size_t n)
    {
        _n.store(_n.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<size_t> _n{0};
};

// The state of a client that the worker reaches through its dpdk_io_if. On
// cache lines of its own: the worker writes its count while the user reads
// its rings and request, and a heap neighbour sharing a line would slow
// both (seen as 15-20 ns more worker time per sent frame).
struct alignas(64) client_state
{
    client_state(bool is_recv,
        udp_dpdk_link* link,
        std::shared_ptr<dpdk_io_service> io_srv,
        io_service::recv_callback_t recv_cb,
        size_t num_frames);

    dpdk_io_if io_if;
    std::shared_ptr<dpdk_ctx> ctx;  // keeps the DPDK context alive
    size_t num_frames;              // the client's frame count (receive or send)
    size_t ring_capacity;           // frames each of its rings holds (>= num_frames)
    worker_count num_frames_in_use; // frames in the client's custody; kept by the worker
    client_rings rings;
    standing_request waiter;
    wait_req_ptr disconnect_req; // made up front, so destruction cannot fail
    // Set once the worker has connected the client: one it refused is
    // destroyed without a disconnection.
    bool connected = false;

    // Has the worker drain the rings and forget the client; when the worker
    // has stopped, frees the frames left in the rings instead.
    void disconnect();
    // Has the worker serve req, waiting for it: 0, or why it did not.
    int submit_wait(wait_req* req);
};

// Whether cb is io_service::release_to_link (a plain function pointer to
// it); a lambda or any other callable is not.
inline bool is_release_to_link(const io_service::recv_fc_callback_t& cb)
{
    using plain     = void (*)(frame_buff::uptr, recv_link_if*, send_link_if*);
    const plain* fn = cb.target<plain>();
    return fn != nullptr && *fn == &io_service::release_to_link;
}

struct recv_client_state : client_state
{
    // links: the client's links, all on one port; the first is io_if's, each
    // further one gets a member_link.
    recv_client_state(const std::vector<udp_dpdk_link*>& links,
        std::shared_ptr<dpdk_io_service> io_srv,
        size_t num_recv_frames,
        io_service::recv_callback_t recv_cb,
        io_service::recv_fc_callback_t fc_cb_);

    // A further link of a client for several links: its own entry in its
    // flow's client list, whose frames go into this state's rings with the
    // others' (the worker tells it from io_if by io_client->io_if).
    struct member_link
    {
        std::unique_ptr<dpdk_io_if> io_if;
        wait_req_ptr disconnect_req; // made up front, as the client's own
        bool connected = false;
    };
    std::vector<member_link> members;

    // The further links' disconnections first (no frame of theirs arrives
    // after), then the client's own, which drains the shared rings.
    void disconnect();

    io_service::recv_fc_callback_t fc_cb; // called by the worker with each released frame
    // fc_cb is the short form's io_service::release_to_link: the worker
    // frees each released frame itself, into its pass's batch.
    const bool releases_to_link = is_release_to_link(fc_cb);
};

// Whether cb is io_service::send_through_link (a plain function pointer to
// it); a lambda or any other callable is not.
inline bool is_send_through_link(const io_service::send_callback_t& cb)
{
    using plain     = void (*)(frame_buff::uptr, send_link_if*);
    const plain* fn = cb.target<plain>();
    return fn != nullptr && *fn == &io_service::send_through_link;
}

struct send_client_state : client_state
{
    send_client_state(udp_dpdk_link* link,
        std::shared_ptr<dpdk_io_service> io_srv,
        size_t num_send_frames,
        io_service::send_callback_t send_cb_,
        io_service::recv_callback_t recv_cb,
        io_service::send_fc_callback_t fc_cb_);

    io_service::send_callback_t send_cb;  // called by the worker with each frame to send
    io_service::send_fc_callback_t fc_cb; // may be empty
    // send_cb is the short form's io_service::send_through_link, which only
    // hands the frame to the link: the worker stages the frame through the
    // link itself instead.
    const bool sends_through_link = is_send_through_link(send_cb);
    // The buffers the worker found for a client it refused for want of the
    // rest (read by the maker after the refusal).
    size_t buffers_at_connect = 0;
};

// The state behind a public client; for the service and for tests.
recv_client_state& state_of(dpdk_recv_io& client);
send_client_state& state_of(dpdk_send_io& client);

} // namespace dpdk
}} // namespace ixo::transport
