#include "transport/service/client_state.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace ixo { namespace transport {

namespace {

// The UDP destination port's offset in a frame: after the Ethernet and the
// IPv4 header (a received frame has no options), 2 bytes into the UDP one.
constexpr size_t UDP_DST_PORT_OFFSET = dpdk::ETHER_HDR_LEN + dpdk::IPV4_HDR_LEN + 2;

} // namespace

namespace dpdk {

namespace {

// DPDK rings take at most RTE_RING_SZ_MASK entries, in a power of two.
constexpr size_t MAX_RING_SLOTS = (size_t(RTE_RING_SZ_MASK) + 1) / 2;

struct rte_ring* create_ring(const std::string& name, size_t slots)
{
    // Single producer and single consumer: the worker on one side, the
    // client's user on the other.
    struct rte_ring* ring = rte_ring_create(name.c_str(), static_cast<unsigned>(slots),
        static_cast<int>(rte_socket_id()), RING_F_SP_ENQ | RING_F_SC_DEQ);
    if (ring == nullptr)
        raise_logged(IO_SERVICE_LOG, "Could not create client ring " + name + ": " + rte_strerror(rte_errno));
    return ring;
}

size_t free_ring_frames(struct rte_ring* ring)
{
    size_t count = 0;
    void* frame  = nullptr;
    while (ring != nullptr && rte_ring_dequeue(ring, &frame) == 0) {
        rte_pktmbuf_free(static_cast<dpdk_frame_buff*>(frame)->mbuf);
        ++count;
    }
    return count;
}

// Gives a frame to a ring that has room for every frame of its client; a
// frame that does not fit was never the client's, and its buffer is freed
// rather than lost.
void give_back(struct rte_ring* ring, frame_buff::uptr buff)
{
    frame_buff* frame = buff.release();
    if (frame == nullptr)
        return;
    if (rte_ring_enqueue(ring, frame) != 0) {
        IXO_LOG_ERROR(IO_SERVICE_LOG, "Client ring full: frame released more than once?");
        rte_pktmbuf_free(static_cast<dpdk_frame_buff*>(frame)->mbuf);
    }
}

// num_frames, once a ring can hold them: an impossible size is refused
// before a client id is taken.
size_t checked_frame_count(size_t num_frames)
{
    client_ring_size(num_frames);
    return num_frames;
}

uint16_t port_id_of(udp_dpdk_link* link)
{
    if (link == nullptr)
        raise_logged<ixo::value_error>(IO_SERVICE_LOG, "A client needs a udp_dpdk_link");
    return link->get_port()->id();
}

} // namespace

size_t client_ring_size(size_t num_frames)
{
    if (num_frames >= MAX_RING_SLOTS) {
        throw ixo::value_error("DPDK: Too many frames for a client ring: " + std::to_string(num_frames));
    }
    size_t slots = 1;
    while (slots < num_frames + 1)
        slots <<= 1;
    return slots;
}

std::string client_ring_name(bool is_recv, bool to_worker, uint16_t port_id, uint16_t client_id)
{
    // "~rx65535-65535" and its terminator fit in 16 bytes.
    char name[16];
    std::snprintf(
        name, sizeof(name), "%s%s%hu-%hu", to_worker ? "~" : "", is_recv ? "rx" : "tx", port_id, client_id);
    return name;
}

client_rings::client_rings(bool is_recv, uint16_t port_id, uint16_t client_id, size_t num_frames)
{
    const size_t slots = client_ring_size(num_frames);
    _to_client         = create_ring(client_ring_name(is_recv, false, port_id, client_id), slots);
    try {
        _to_worker = create_ring(client_ring_name(is_recv, true, port_id, client_id), slots);
    } catch (...) {
        rte_ring_free(_to_client);
        throw;
    }
}

client_rings::~client_rings()
{
    rte_ring_free(_to_client);
    rte_ring_free(_to_worker);
}

client_rings::client_rings(client_rings&& other) noexcept
    : _to_client(std::exchange(other._to_client, nullptr))
    , _to_worker(std::exchange(other._to_worker, nullptr))
{}

client_rings& client_rings::operator=(client_rings&& other) noexcept
{
    if (this != &other) {
        rte_ring_free(_to_client);
        rte_ring_free(_to_worker);
        _to_client = std::exchange(other._to_client, nullptr);
        _to_worker = std::exchange(other._to_worker, nullptr);
    }
    return *this;
}

size_t client_rings::free_frames()
{
    return free_ring_frames(_to_client) + free_ring_frames(_to_worker);
}

standing_request::standing_request(bool is_recv, dpdk_io_if* data)
    : _req(make_wait_req(is_recv ? REASON_RX : REASON_TX_BUF, data))
{
    if (!_req)
        raise_logged(IO_SERVICE_LOG, "Could not allocate wait_req for client");
    _req->done = true; // nobody waits yet
}

standing_request::~standing_request()
{
    if (!_req)
        return;
    // The worker no longer sees this client: a wait that timed out left the
    // request armed, and the reference the worker would have dropped goes
    // here.
    std::lock_guard<std::mutex> lock(_req->mutex);
    _disarm();
}

void standing_request::_disarm()
{
    if (_req->done)
        return;
    _req->done = true;
    // The armed reference; never the last one while this handle holds its
    // own, so it may go under the mutex.
    wait_req_ptr::adopt(_req.get());
}

bool standing_request::wake()
{
    wait_req* req = _req.get();
    if (!req->mutex.try_lock())
        return false;
    if (req->done) {
        req->mutex.unlock();
        return true;
    }
    req->done = true;
    req->cond.notify_one();
    req->mutex.unlock();
    // The armed reference goes; the client's own keeps the record (the
    // worker wakes connected clients only).
    wait_req_ptr::adopt(req);
    return true;
}

frame_buff* standing_request::take_frame(struct rte_ring* ring, int32_t timeout_ms)
{
    void* frame = nullptr;
    if (rte_ring_dequeue(ring, &frame) == 0)
        return static_cast<frame_buff*>(frame);
    if (timeout_ms == 0)
        return nullptr;
    // The worker's next passes usually bring one: poll briefly before
    // arming the wait (and taking the mutex).
    if (spin_until([&] { return rte_ring_dequeue(ring, &frame) == 0; }))
        return static_cast<frame_buff*>(frame);

    wait_req* req       = _req.get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto is_done  = [req] { return req->done.load(); };
    std::unique_lock<std::mutex> lock(req->mutex);
    // Said before the request is armed: the fence below publishes both.
    // Stored only when it changes: the worker reads the line on every
    // burst it hands this client.
    const bool short_wait = timeout_ms > 0 && timeout_ms <= SHORT_WAIT_MS;
    if (_deadline_wait.load(std::memory_order_relaxed) != short_wait)
        _deadline_wait.store(short_wait, std::memory_order_relaxed);
    for (;;) {
        // Arm the request: it holds a reference for the worker, which drops
        // it when it completes the request after its next delivery. A
        // request still armed by an earlier wait that timed out already
        // holds one.
        bool armed_here = false;
        if (req->done) {
            wait_req_ptr::ref(req).release(); // the armed reference, see wake()
            req->done  = false;
            armed_here = true;
        }
        // Armed (done clear) is seen by a worker that enqueued before it
        // decides not to wake: the fence pairs with the worker's between its
        // enqueue and its look.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Look again now that the request is armed: a frame delivered since
        // the first look found done set and woke nobody.
        if (rte_ring_dequeue(ring, &frame) == 0) {
            // The worker cannot have completed it: it needs the mutex.
            if (armed_here)
                _disarm();
            return static_cast<frame_buff*>(frame);
        }
        if (timeout_ms < 0) {
            req->cond.wait(lock, is_done);
        } else if (!req->cond.wait_until(lock, deadline, is_done)) {
            // A frame that came without a wake-up is still in time.
            if (rte_ring_dequeue(ring, &frame) == 0) {
                _disarm(); // under the mutex: the worker cannot be completing it
                return static_cast<frame_buff*>(frame);
            }
            return nullptr; // stays armed until the worker next delivers
        }
        if (rte_ring_dequeue(ring, &frame) == 0)
            return static_cast<frame_buff*>(frame);
        // Completed for a frame that was already taken (a wake-up retried
        // late): arm again and go on waiting.
    }
}

size_t standing_request::take_frames(struct rte_ring* ring, frame_buff** frames, size_t n, int32_t timeout_ms)
{
    if (n == 0)
        return 0;
    void** out         = reinterpret_cast<void**>(frames);
    const unsigned m   = static_cast<unsigned>(std::min<size_t>(n, rte_ring_get_capacity(ring)));
    const unsigned got = rte_ring_dequeue_burst(ring, out, m, nullptr);
    if (got != 0 || timeout_ms == 0)
        return got;
    frames[0] = take_frame(ring, timeout_ms);
    if (frames[0] == nullptr)
        return 0;
    return 1 + rte_ring_dequeue_burst(ring, out + 1, m - 1, nullptr);
}

void give_back_frames(struct rte_ring* ring, frame_buff* const* frames, size_t n)
{
    constexpr unsigned BATCH = 16;
    void* batch[BATCH];
    size_t i = 0;
    while (i < n) {
        unsigned count = 0;
        for (; i < n && count < BATCH; ++i) {
            if (frames[i] != nullptr)
                batch[count++] = frames[i];
        }
        const unsigned queued = rte_ring_enqueue_burst(ring, batch, count, nullptr);
        for (unsigned k = queued; k < count; ++k) {
            IXO_LOG_ERROR(IO_SERVICE_LOG, "Client ring full: frame released more than once?");
            rte_pktmbuf_free(static_cast<dpdk_frame_buff*>(static_cast<frame_buff*>(batch[k]))->mbuf);
        }
    }
}

wait_req_ptr make_disconnect_request(dpdk_io_if* io_if)
{
    wait_req_ptr req = make_wait_req(REASON_XPORT_DISCONNECT, io_if);
    if (!req)
        raise_logged(IO_SERVICE_LOG, "Could not allocate wait_req to disconnect client");
    return req;
}

client_state::client_state(bool is_recv,
    udp_dpdk_link* link,
    std::shared_ptr<dpdk_io_service> io_srv,
    io_service::recv_callback_t recv_cb,
    size_t num_frames_)
    : io_if(is_recv, link, io_srv, std::move(recv_cb))
    , ctx(dpdk_ctx::get())
    , num_frames(checked_frame_count(num_frames_))
    , ring_capacity(client_ring_size(num_frames) - 1) // a DPDK ring keeps one slot free
    , waiter(is_recv, &io_if)
{
    const uint16_t port_id   = port_id_of(link);
    const uint16_t client_id = io_srv->_get_unique_client_id();
    if (is_recv) {
        IXO_LOG_DEBUG(
            IO_SERVICE_LOG, "Creating recv client with queue size of " << client_ring_size(num_frames));
    }
    rings           = client_rings(is_recv, port_id, client_id, num_frames);
    disconnect_req  = make_disconnect_request(&io_if);
    io_if.io_client = this;
}

int client_state::submit_wait(wait_req* req)
{
    return io_if.io_srv->_submit_wait(req, -1);
}

void client_state::disconnect()
{
    if (!connected) {
        // Never the worker's: what its rings hold (nothing, unless the
        // worker stopped while connecting it) goes back here.
        rings.free_frames();
        return;
    }
    io_if.io_srv->_registry.remove_client(this);
    // _submit_wait gives up if the worker has stopped; it then no longer
    // touches the client either.
    const int ret = io_if.io_srv->_submit_wait(disconnect_req.get(), -1);
    if (ret == 0)
        return;
    IXO_LOG_ERROR(IO_SERVICE_LOG, "Client disconnect not served by the worker: " << ret);
    // The worker is gone and will never drain the rings, so this thread is
    // now their only user: their frames go back to the pools here. Filled
    // send frames are freed unsent: only the worker transmits on its ports'
    // queues.
    if (!io_if.io_srv->is_running()) {
        const size_t freed = rings.free_frames();
        if (freed != 0)
            IXO_LOG_WARNING(
                IO_SERVICE_LOG, "Freed " << freed << " frames of a client whose worker had stopped");
    }
}

namespace {

// The first of a client's links, once they make one client: at least one,
// none twice, all on one port.
udp_dpdk_link* checked_links(const std::vector<udp_dpdk_link*>& links)
{
    if (links.empty())
        raise_logged<ixo::value_error>(IO_SERVICE_LOG, "A receive client needs at least one link");
    for (size_t i = 0; i < links.size(); ++i) {
        if (port_id_of(links[i]) != port_id_of(links.front()))
            raise_logged<ixo::value_error>(
                IO_SERVICE_LOG, "The links of one receive client must share a port");
        if (std::find(links.begin(), links.begin() + static_cast<long>(i), links[i])
            != links.begin() + static_cast<long>(i))
            raise_logged<ixo::value_error>(IO_SERVICE_LOG, "A link given twice to one receive client");
    }
    return links.front();
}

} // namespace

recv_client_state::recv_client_state(const std::vector<udp_dpdk_link*>& links,
    std::shared_ptr<dpdk_io_service> io_srv,
    size_t num_recv_frames,
    io_service::recv_callback_t recv_cb,
    io_service::recv_fc_callback_t fc_cb_)
    : client_state(true, checked_links(links), io_srv, recv_cb, num_recv_frames)
    , fc_cb(std::move(fc_cb_))
{
    for (size_t i = 1; i < links.size(); ++i) {
        member_link m;
        m.io_if            = std::make_unique<dpdk_io_if>(true, links[i], io_srv, recv_cb);
        m.io_if->io_client = this;
        m.disconnect_req   = make_disconnect_request(m.io_if.get());
        members.push_back(std::move(m));
    }
}

void recv_client_state::disconnect()
{
    for (member_link& m : members) {
        // A worker that has stopped no longer delivers to it either.
        if (m.connected && submit_wait(m.disconnect_req.get()) != 0)
            IXO_LOG_ERROR(IO_SERVICE_LOG, "Client disconnect not served by the worker");
        m.connected = false;
    }
    client_state::disconnect();
}

send_client_state::send_client_state(udp_dpdk_link* link,
    std::shared_ptr<dpdk_io_service> io_srv,
    size_t num_send_frames,
    io_service::send_callback_t send_cb_,
    io_service::recv_callback_t recv_cb,
    io_service::send_fc_callback_t fc_cb_)
    : client_state(false, link, std::move(io_srv), std::move(recv_cb), num_send_frames)
    , send_cb(std::move(send_cb_))
    , fc_cb(std::move(fc_cb_))
{}

recv_client_state& state_of(dpdk_recv_io& client)
{
    return *client._state;
}

send_client_state& state_of(dpdk_send_io& client)
{
    return *client._state;
}

} // namespace dpdk

dpdk_recv_io::dpdk_recv_io(std::shared_ptr<dpdk_io_service> io_srv,
    udp_dpdk_link* link,
    size_t num_recv_frames,
    io_service::recv_callback_t recv_cb,
    size_t num_send_frames,
    io_service::recv_fc_callback_t fc_cb)
    : dpdk_recv_io(std::move(io_srv),
        std::vector<udp_dpdk_link*>{link},
        num_recv_frames,
        std::move(recv_cb),
        std::move(fc_cb),
        num_send_frames)
{}

dpdk_recv_io::dpdk_recv_io(std::shared_ptr<dpdk_io_service> io_srv,
    const std::vector<udp_dpdk_link*>& links,
    size_t num_recv_frames,
    io_service::recv_callback_t recv_cb,
    io_service::recv_fc_callback_t fc_cb,
    size_t num_send_frames)
    : recv_io_if(num_send_frames, num_recv_frames)
    , _state(std::make_unique<dpdk::recv_client_state>(
          links, std::move(io_srv), num_recv_frames, std::move(recv_cb), std::move(fc_cb)))
{
    for (udp_dpdk_link* link : links)
        _links_by_port.emplace_back(link->get_local_port(), link);
    std::sort(_links_by_port.begin(), _links_by_port.end());
}

recv_link_if* dpdk_recv_io::link_of(const frame_buff* frame) const
{
    if (frame == nullptr)
        return nullptr;
    // The frame's UDP destination port, in its headers before the payload.
    uint16_t port = 0;
    std::memcpy(&port,
        static_cast<const uint8_t*>(frame->data()) - dpdk::HDR_SIZE_UDP_IPV4 + UDP_DST_PORT_OFFSET,
        sizeof(port));
    const auto it = std::lower_bound(_links_by_port.begin(), _links_by_port.end(),
        std::make_pair(port, static_cast<udp_dpdk_link*>(nullptr)));
    return it != _links_by_port.end() && it->first == port ? it->second : nullptr;
}

dpdk_recv_io::~dpdk_recv_io()
{
    _state->disconnect();
}

frame_buff::uptr dpdk_recv_io::get_recv_buff(int32_t timeout_ms)
{
    return frame_buff::uptr(_state->waiter.take_frame(_state->rings.to_client(), timeout_ms));
}

void dpdk_recv_io::release_recv_buff(frame_buff::uptr buff)
{
    dpdk::give_back(_state->rings.to_worker(), std::move(buff));
}

size_t dpdk_recv_io::get_recv_buffs(frame_buff** frames, size_t n, int32_t timeout_ms)
{
    return _state->waiter.take_frames(_state->rings.to_client(), frames, n, timeout_ms);
}

void dpdk_recv_io::release_recv_buffs(frame_buff* const* frames, size_t n)
{
    dpdk::give_back_frames(_state->rings.to_worker(), frames, n);
}

std::shared_ptr<dpdk_recv_io> make_recv_client(io_service& srv,
    const std::vector<recv_link_if::sptr>& links,
    size_t num_recv_frames,
    io_service::recv_callback_t recv_cb,
    io_service::recv_fc_callback_t fc_cb)
{
    auto* dpdk_srv = dynamic_cast<dpdk_io_service*>(&srv);
    if (dpdk_srv == nullptr)
        dpdk::raise_logged<ixo::value_error>(
            dpdk::IO_SERVICE_LOG, "make_recv_client: not a DPDK I/O service");
    return dpdk_srv->make_recv_client(links, num_recv_frames, std::move(recv_cb), std::move(fc_cb));
}

dpdk_send_io::dpdk_send_io(std::shared_ptr<dpdk_io_service> io_srv,
    udp_dpdk_link* link,
    size_t num_send_frames,
    io_service::send_callback_t send_cb,
    size_t num_recv_frames,
    io_service::recv_callback_t recv_cb,
    io_service::send_fc_callback_t fc_cb)
    : send_io_if(num_send_frames, num_recv_frames)
    , _state(std::make_unique<dpdk::send_client_state>(
          link, std::move(io_srv), num_send_frames, std::move(send_cb), std::move(recv_cb), std::move(fc_cb)))
{}

dpdk_send_io::~dpdk_send_io()
{
    _state->disconnect();
}

frame_buff::uptr dpdk_send_io::get_send_buff(int32_t timeout_ms)
{
    return frame_buff::uptr(_state->waiter.take_frame(_state->rings.to_client(), timeout_ms));
}

size_t dpdk_send_io::get_send_buffs(frame_buff** frames, size_t n, int32_t timeout_ms)
{
    return _state->waiter.take_frames(_state->rings.to_client(), frames, n, timeout_ms);
}

void dpdk_send_io::release_send_buffs(frame_buff* const* frames, size_t n)
{
    dpdk::give_back_frames(_state->rings.to_worker(), frames, n);
}

bool dpdk_send_io::wait_for_dest_ready(size_t, int32_t)
{
    return true;
}

void dpdk_send_io::release_send_buff(frame_buff::uptr buff)
{
    dpdk::give_back(_state->rings.to_worker(), std::move(buff));
}

}} // namespace ixo::transport
