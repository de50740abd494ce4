#include <ixolib/transport/dpdk_io_service_client.hpp>
#include "transport/ixo-dpdk/dpdk_ctx.hpp"
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include "transport/ixo-dpdk/dpdk_port.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <chrono>
#include <cstdio>

namespace ixo { namespace transport {

namespace dpdk {

namespace {

// DPDK rings take at most RTE_RING_SZ_MASK entries, in a power of two.
constexpr size_t MAX_RING_SLOTS = (size_t(RTE_RING_SZ_MASK) + 1) / 2;

struct rte_ring* create_ring(const std::string& name, size_t slots)
{
    // Single producer and single consumer: the worker on one side, the
    // client's user on the other.
    struct rte_ring* ring = rte_ring_create(name.c_str(),
        static_cast<unsigned>(slots),
        static_cast<int>(rte_socket_id()),
        RING_F_SP_ENQ | RING_F_SC_DEQ);
    if (ring == nullptr) {
        const char* why = rte_strerror(rte_errno);
        IXO_LOG_ERROR("DPDK::IO_SERVICE", "Could not create client ring " << name << ": " << why);
        throw ixo::runtime_error("DPDK: Could not create client ring " + name + ": " + why);
    }
    return ring;
}

} // namespace

size_t client_ring_size(size_t num_frames)
{
    if (num_frames >= MAX_RING_SLOTS) {
        throw ixo::value_error("DPDK: Too many frames for a client ring: "
                               + std::to_string(num_frames));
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
    if (is_recv && !to_worker)
        snprintf(name, sizeof(name), "rx%hu-%hu", port_id, client_id);
    else if (is_recv)
        snprintf(name, sizeof(name), "~rx%hu-%hu", port_id, client_id);
    else if (!to_worker)
        snprintf(name, sizeof(name), "tx%hu-%hu", port_id, client_id);
    else
        snprintf(name, sizeof(name), "~tx%hu-%hu", port_id, client_id);
    return name;
}

client_parts make_client_parts(
    bool is_recv, uint16_t port_id, uint16_t client_id, size_t num_frames, void* data)
{
    const size_t slots = client_ring_size(num_frames);
    client_parts parts;
    try {
        parts.first  = create_ring(client_ring_name(is_recv, false, port_id, client_id), slots);
        parts.second = create_ring(client_ring_name(is_recv, true, port_id, client_id), slots);
        parts.waiter = wait_req_create(is_recv ? REASON_RX : REASON_TX_BUF, data);
        if (parts.waiter == nullptr) {
            IXO_LOG_ERROR("DPDK::IO_SERVICE", "Could not allocate wait_req for client");
            throw ixo::runtime_error("DPDK: Could not allocate wait_req for client");
        }
        parts.waiter->done = true; // nobody waits yet
        parts.disconnect   = wait_req_create(REASON_XPORT_DISCONNECT, data);
        if (parts.disconnect == nullptr) {
            IXO_LOG_ERROR("DPDK::IO_SERVICE", "Could not allocate wait_req to disconnect client");
            throw ixo::runtime_error("DPDK: Could not allocate wait_req to disconnect client");
        }
    } catch (...) {
        free_client_parts(parts);
        throw;
    }
    return parts;
}

void free_client_parts(client_parts& parts)
{
    if (parts.waiter != nullptr) {
        // A wait that timed out left the request armed, counting the
        // reference the worker drops when it completes it. The worker no
        // longer sees this client, so that reference goes here.
        bool armed = false;
        {
            std::lock_guard<std::mutex> lock(parts.waiter->mutex);
            armed              = !parts.waiter->done;
            parts.waiter->done = true;
        }
        if (armed)
            wait_req_unref(parts.waiter);
        wait_req_unref(parts.waiter);
        parts.waiter = nullptr;
    }
    if (parts.disconnect != nullptr) {
        wait_req_unref(parts.disconnect);
        parts.disconnect = nullptr;
    }
    rte_ring_free(parts.first);
    rte_ring_free(parts.second);
    parts.first  = nullptr;
    parts.second = nullptr;
}

frame_buff* take_frame(struct rte_ring* ring, wait_req* waiter, int32_t timeout_ms)
{
    void* frame = nullptr;
    if (rte_ring_dequeue(ring, &frame) == 0)
        return static_cast<frame_buff*>(frame);
    if (timeout_ms == 0)
        return nullptr;

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto is_done = [waiter] { return waiter->done; };
    std::unique_lock<std::mutex> lock(waiter->mutex);
    for (;;) {
        // Arm the request: the worker completes it (and drops the reference
        // taken here) after its next delivery. A request still armed by an
        // earlier wait that timed out already counts that reference.
        bool armed_here = false;
        if (waiter->done) {
            wait_req_ref(waiter);
            waiter->done = false;
            armed_here   = true;
        }
        // Look again now that the request is armed: a frame delivered since
        // the first look found done set and woke nobody.
        if (rte_ring_dequeue(ring, &frame) == 0) {
            if (armed_here) {
                // The worker cannot have completed it: it needs the mutex.
                waiter->done = true;
                wait_req_unref(waiter);
            }
            return static_cast<frame_buff*>(frame);
        }
        if (timeout_ms < 0) {
            waiter->cond.wait(lock, is_done);
        } else if (!waiter->cond.wait_until(lock, deadline, is_done)) {
            return nullptr; // stays armed until the worker next delivers
        }
        if (rte_ring_dequeue(ring, &frame) == 0)
            return static_cast<frame_buff*>(frame);
        // Completed for a frame that was already taken (a wake-up retried
        // late): arm again and go on waiting.
    }
}

} // namespace dpdk

namespace {

uint16_t port_id_of(udp_dpdk_link* link)
{
    IXO_ASSERT_THROW(link != nullptr);
    return link->get_port()->id();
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
        IXO_LOG_ERROR("DPDK::IO_SERVICE", "Client ring full: frame released more than once?");
        rte_pktmbuf_free(static_cast<dpdk_frame_buff*>(frame)->mbuf);
    }
}

// Frees the packet buffer of every frame left in ring; nothing is sent.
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

// Has the worker drain the client's rings and forget it, then frees the
// rings and requests.
void disconnect(dpdk_io_if& io_if, dpdk::client_parts parts)
{
    // _submit_wait gives up if the worker has stopped; it then no longer
    // touches the client either.
    const int ret = io_if.io_srv->_submit_wait(parts.disconnect, -1);
    if (ret != 0) {
        IXO_LOG_ERROR("DPDK::IO_SERVICE", "Client disconnect not served by the worker: " << ret);
        // The worker is gone and will never drain the rings, so this thread
        // is now their only user: their frames go back to the pools here.
        // Filled send frames are freed unsent: only the worker transmits on
        // its ports' queues.
        if (!io_if.io_srv->is_running()) {
            const size_t freed = free_ring_frames(parts.first) + free_ring_frames(parts.second);
            if (freed != 0)
                IXO_LOG_WARNING("DPDK::IO_SERVICE",
                    "Freed " << freed << " frames of a client whose worker had stopped");
        }
    }
    dpdk::free_client_parts(parts);
}

} // namespace

dpdk_recv_io::dpdk_recv_io(std::shared_ptr<dpdk_io_service> io_srv,
    udp_dpdk_link* link,
    size_t num_recv_frames,
    io_service::recv_callback_t recv_cb,
    size_t num_send_frames,
    io_service::recv_fc_callback_t fc_cb_)
    : recv_io_if(num_send_frames, num_recv_frames)
    , _io_if(true, link, io_srv, std::move(recv_cb))
    , _servq(io_srv->_servq)
    , _ctx(dpdk::dpdk_ctx::get())
    , fc_cb(std::move(fc_cb_))
{
    const size_t slots       = dpdk::client_ring_size(num_recv_frames);
    const uint16_t port_id   = port_id_of(link);
    const uint16_t client_id = io_srv->_get_unique_client_id();
    IXO_LOG_DEBUG("DPDK::IO_SERVICE", "Creating recv client with queue size of " << slots);
    dpdk::client_parts parts =
        dpdk::make_client_parts(true, port_id, client_id, num_recv_frames, &_io_if);
    _recv_queue     = parts.first;
    _release_queue  = parts.second;
    _waiter         = parts.waiter;
    _disconnect_req = parts.disconnect;
}

dpdk_recv_io::~dpdk_recv_io()
{
    dpdk::client_parts parts;
    parts.first      = _recv_queue;
    parts.second     = _release_queue;
    parts.waiter     = _waiter;
    parts.disconnect = _disconnect_req;
    disconnect(_io_if, parts);
}

frame_buff::uptr dpdk_recv_io::get_recv_buff(int32_t timeout_ms)
{
    return frame_buff::uptr(dpdk::take_frame(_recv_queue, _waiter, timeout_ms));
}

void dpdk_recv_io::release_recv_buff(frame_buff::uptr buff)
{
    give_back(_release_queue, std::move(buff));
}

dpdk_send_io::dpdk_send_io(std::shared_ptr<dpdk_io_service> io_srv,
    udp_dpdk_link* link,
    size_t num_send_frames,
    io_service::send_callback_t send_cb_,
    size_t num_recv_frames,
    io_service::recv_callback_t recv_cb,
    io_service::send_fc_callback_t fc_cb_)
    : send_io_if(num_send_frames, num_recv_frames)
    , _io_if(false, link, io_srv, std::move(recv_cb))
    , _servq(io_srv->_servq)
    , _ctx(dpdk::dpdk_ctx::get())
    , send_cb(std::move(send_cb_))
    , fc_cb(std::move(fc_cb_))
{
    dpdk::client_ring_size(num_send_frames); // refuse an impossible size before taking an id
    const uint16_t port_id   = port_id_of(link);
    const uint16_t client_id = io_srv->_get_unique_client_id();
    dpdk::client_parts parts =
        dpdk::make_client_parts(false, port_id, client_id, num_send_frames, &_io_if);
    _buffer_queue   = parts.first;
    _send_queue     = parts.second;
    _waiter         = parts.waiter;
    _disconnect_req = parts.disconnect;
}

dpdk_send_io::~dpdk_send_io()
{
    dpdk::client_parts parts;
    parts.first      = _buffer_queue;
    parts.second     = _send_queue;
    parts.waiter     = _waiter;
    parts.disconnect = _disconnect_req;
    disconnect(_io_if, parts);
}

frame_buff::uptr dpdk_send_io::get_send_buff(int32_t timeout_ms)
{
    return frame_buff::uptr(dpdk::take_frame(_buffer_queue, _waiter, timeout_ms));
}

bool dpdk_send_io::wait_for_dest_ready(size_t, int32_t)
{
    return true;
}

void dpdk_send_io::release_send_buff(frame_buff::uptr buff)
{
    give_back(_send_queue, std::move(buff));
}

}} // namespace ixo::transport
