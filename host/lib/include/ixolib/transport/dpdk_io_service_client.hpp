// Send and receive I/O clients of a DPDK I/O service.
//
// A client exchanges frame pointers with the service's lcore worker through
// two single-producer, single-consumer rings, one in each direction. When its
// user finds the incoming ring empty and is willing to wait, it sleeps on the
// client's standing wait request, which the worker completes after putting a
// frame into that ring.
#pragma once

#include <ixolib/transport/dpdk/service_queue.hpp>
#include <ixolib/transport/frame_buff.hpp>
#include <ixolib/transport/io_if.hpp>
#include <ixolib/transport/io_service.hpp>
#include <ixolib/transport/link_if.hpp>
#include <rte_ring.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ixo { namespace transport {

class dpdk_io_service;
class udp_dpdk_link;
namespace dpdk {
class dpdk_ctx;
}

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
        , io_client(nullptr)
        , next(nullptr)
        , prev(nullptr)
    {
    }

    bool is_recv;                           // receive client, else send client
    udp_dpdk_link* link;                    // not owned
    std::shared_ptr<dpdk_io_service> io_srv; // keeps the service alive
    io_service::recv_callback_t recv_cb;    // called by the worker; may be empty
    void* io_client;                        // the dpdk_recv_io or dpdk_send_io holding this
    dpdk_io_if* next;                       // retry list of the service; null when unlisted
    dpdk_io_if* prev;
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

// The two rings and the requests of a client.
struct client_parts
{
    struct rte_ring* first  = nullptr; // worker to client
    struct rte_ring* second = nullptr; // client to worker
    wait_req* waiter        = nullptr; // standing request
    wait_req* disconnect    = nullptr; // made up front, so destruction cannot fail
};

// Creates both rings (sized for num_frames, named after the kind, port and
// client) on the caller's socket, the standing request (REASON_RX or
// REASON_TX_BUF, the given data, one reference, done set) and the disconnect
// request (REASON_XPORT_DISCONNECT, the same data). On any failure frees what
// it created and raises ixo::runtime_error.
client_parts make_client_parts(
    bool is_recv, uint16_t port_id, uint16_t client_id, size_t num_frames, void* data);

// Frees what make_client_parts created, once the worker no longer touches the
// client. A standing request left armed by a timed-out wait still counts the
// reference the worker would have dropped; that one goes too.
void free_client_parts(client_parts& parts);

// Takes one frame from ring; timeout in ms: 0 = do not wait, negative = no
// limit. Sleeps on waiter while the ring is empty. Null if none came in time.
frame_buff* take_frame(struct rte_ring* ring, wait_req* waiter, int32_t timeout_ms);

} // namespace dpdk

class dpdk_recv_io : public virtual recv_io_if
{
public:
    using sptr = std::shared_ptr<dpdk_recv_io>;

    dpdk_recv_io(std::shared_ptr<dpdk_io_service> io_srv,
        udp_dpdk_link* link,
        size_t num_recv_frames,
        io_service::recv_callback_t recv_cb,
        size_t num_send_frames,
        io_service::recv_fc_callback_t fc_cb_);
    // Disconnects from the service, waiting for its worker. Must not run on
    // the worker.
    ~dpdk_recv_io() override;

    dpdk_recv_io(const dpdk_recv_io&) = delete;
    dpdk_recv_io& operator=(const dpdk_recv_io&) = delete;

    frame_buff::uptr get_recv_buff(int32_t timeout_ms) override;
    void release_recv_buff(frame_buff::uptr buff) override;

private:
    friend class dpdk_io_service;

    dpdk_io_if _io_if;
    size_t _num_frames_in_use = 0; // kept by the worker
    dpdk::service_queue& _servq;
    std::shared_ptr<dpdk::dpdk_ctx> _ctx;
    struct rte_ring* _recv_queue    = nullptr; // worker to client: received frames
    struct rte_ring* _release_queue = nullptr; // client to worker: frames given back
    dpdk::wait_req* _waiter         = nullptr; // standing request, REASON_RX

public:
    io_service::recv_fc_callback_t fc_cb; // called by the worker with each released frame

private:
    dpdk::wait_req* _disconnect_req = nullptr; // made up front: destruction cannot fail
};

class dpdk_send_io : public virtual send_io_if
{
public:
    using sptr = std::shared_ptr<dpdk_send_io>;

    dpdk_send_io(std::shared_ptr<dpdk_io_service> io_srv,
        udp_dpdk_link* link,
        size_t num_send_frames,
        io_service::send_callback_t send_cb_,
        size_t num_recv_frames,
        io_service::recv_callback_t recv_cb,
        io_service::send_fc_callback_t fc_cb_);
    // Disconnects from the service (filled frames still queued are sent),
    // waiting for its worker. Must not run on the worker.
    ~dpdk_send_io() override;

    dpdk_send_io(const dpdk_send_io&) = delete;
    dpdk_send_io& operator=(const dpdk_send_io&) = delete;

    frame_buff::uptr get_send_buff(int32_t timeout_ms) override;
    bool wait_for_dest_ready(size_t num_bytes, int32_t timeout_ms) override;
    void release_send_buff(frame_buff::uptr buff) override;

private:
    friend class dpdk_io_service;

    dpdk_io_if _io_if;
    size_t _num_frames_in_use = 0; // kept by the worker
    dpdk::service_queue& _servq;
    std::shared_ptr<dpdk::dpdk_ctx> _ctx;
    struct rte_ring* _buffer_queue = nullptr; // worker to client: empty frames
    struct rte_ring* _send_queue   = nullptr; // client to worker: filled frames
    dpdk::wait_req* _waiter        = nullptr; // standing request, REASON_TX_BUF

public:
    io_service::send_callback_t send_cb;   // called by the worker with each frame to send
    io_service::send_fc_callback_t fc_cb;  // may be empty

private:
    dpdk::wait_req* _disconnect_req = nullptr; // made up front: destruction cannot fail
};

}} // namespace ixo::transport
