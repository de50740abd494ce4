// Send and receive I/O clients of a DPDK I/O service.
//
// A client exchanges frame pointers with the service's lcore worker through
// two single-producer, single-consumer rings, one in each direction. When its
// user finds the incoming ring empty and is willing to wait, it sleeps on the
// client's standing wait request, which the worker completes after putting a
// frame into that ring. Clients are made by the service's make_recv_client
// and make_send_client.
#pragma once

#include <ixolib/transport/frame_buff.hpp>
#include <ixolib/transport/io_if.hpp>
#include <ixolib/transport/io_service.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ixo { namespace transport {

class dpdk_io_service;
class udp_dpdk_link;
class dpdk_recv_io;
class dpdk_send_io;
namespace dpdk {
// Internal: what the worker shares with a client (transport/service/client_state.hpp).
struct recv_client_state;
struct send_client_state;
recv_client_state& state_of(dpdk_recv_io& client);
send_client_state& state_of(dpdk_send_io& client);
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
        io_service::recv_fc_callback_t fc_cb);
    // One client for several links of one port: their frames arrive on one
    // ring in the order the worker received them, the client's frame count
    // covers them all, and the worker hands them over once per burst rather
    // than once per link. The flow-control callback gets each released
    // frame with the first link. Raises ixo::value_error for no link, a link
    // given twice or links on different ports.
    dpdk_recv_io(std::shared_ptr<dpdk_io_service> io_srv,
        const std::vector<udp_dpdk_link*>& links,
        size_t num_recv_frames,
        io_service::recv_callback_t recv_cb,
        io_service::recv_fc_callback_t fc_cb,
        size_t num_send_frames = 0);
    // Disconnects from the service, waiting for its worker. Must not run on
    // the worker.
    ~dpdk_recv_io() override;

    dpdk_recv_io(const dpdk_recv_io&)            = delete;
    dpdk_recv_io& operator=(const dpdk_recv_io&) = delete;

    frame_buff::uptr get_recv_buff(int32_t timeout_ms) override;
    void release_recv_buff(frame_buff::uptr buff) override;
    // One ring operation takes what the delivery ring holds (up to n); one
    // per 16 frames gives them back.
    size_t get_recv_buffs(frame_buff** frames, size_t n, int32_t timeout_ms) override;
    void release_recv_buffs(frame_buff* const* frames, size_t n) override;

    // The link of a frame this client gave out (from its UDP destination
    // port; as its link's recv_link()), or null for none of its links.
    recv_link_if* link_of(const frame_buff* frame) const;

private:
    friend dpdk::recv_client_state& dpdk::state_of(dpdk_recv_io&);
    std::unique_ptr<dpdk::recv_client_state> _state;
    std::vector<std::pair<uint16_t, udp_dpdk_link*>> _links_by_port; // local port (network order), sorted
};

// One receive client for several links of one port (the dpdk_recv_io above),
// made and connected by srv, the DPDK I/O service that polls the port; the
// receive side of each link must be attached. Raises as
// io_service::make_recv_client, and ixo::value_error for another kind of
// service, no link, a link given twice or a frame count of 0.
std::shared_ptr<dpdk_recv_io> make_recv_client(io_service& srv,
    const std::vector<recv_link_if::sptr>& links,
    size_t num_recv_frames,
    io_service::recv_callback_t recv_cb,
    io_service::recv_fc_callback_t fc_cb);

class dpdk_send_io : public virtual send_io_if
{
public:
    using sptr = std::shared_ptr<dpdk_send_io>;

    dpdk_send_io(std::shared_ptr<dpdk_io_service> io_srv,
        udp_dpdk_link* link,
        size_t num_send_frames,
        io_service::send_callback_t send_cb,
        size_t num_recv_frames,
        io_service::recv_callback_t recv_cb,
        io_service::send_fc_callback_t fc_cb);
    // Disconnects from the service (filled frames still queued are sent),
    // waiting for its worker. Must not run on the worker.
    ~dpdk_send_io() override;

    dpdk_send_io(const dpdk_send_io&)            = delete;
    dpdk_send_io& operator=(const dpdk_send_io&) = delete;

    frame_buff::uptr get_send_buff(int32_t timeout_ms) override;
    bool wait_for_dest_ready(size_t num_bytes, int32_t timeout_ms) override;
    void release_send_buff(frame_buff::uptr buff) override;
    // As for the receive client: one ring operation per burst taken, one per
    // 16 frames handed over.
    size_t get_send_buffs(frame_buff** frames, size_t n, int32_t timeout_ms) override;
    void release_send_buffs(frame_buff* const* frames, size_t n) override;

private:
    friend dpdk::send_client_state& dpdk::state_of(dpdk_send_io&);
    std::unique_ptr<dpdk::send_client_state> _state;
};

}} // namespace ixo::transport
