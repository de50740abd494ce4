#include "transport/udp_dpdk_link.hpp"
#include "transport/adapter.hpp"
#include "transport/ixo-dpdk/mbuf_free_batch.hpp"
#include "transport/ixo-dpdk/tx_stage.hpp"
#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rte_byteorder.h>
#include <rte_ethdev.h>
#include <boost/format.hpp>
#include <new>

namespace ixo { namespace transport {

using dpdk::HDR_SIZE_UDP_IPV4;

namespace {

// Dotted decimal of an address in network order.
std::string ipv4_to_string(uint32_t ipv4)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ipv4, text, sizeof(text));
    return text;
}

// Bytes of packet data the buffer can hold from its packet start.
size_t data_room(const struct rte_mbuf* mbuf)
{
    return mbuf->buf_len > mbuf->data_off ? size_t(mbuf->buf_len - mbuf->data_off) : 0;
}

} // namespace

dpdk_frame_buff::dpdk_frame_buff(struct rte_mbuf* buf, size_t packet_size) : mbuf(buf)
{
    _data        = rte_pktmbuf_mtod_offset(buf, char*, HDR_SIZE_UDP_IPV4);
    _packet_size = packet_size;
}

dpdk_frame_buff* dpdk_frame_buff::make_send(struct rte_mbuf* mbuf)
{
    return new (of(mbuf)) dpdk_frame_buff(mbuf, 0);
}

dpdk_frame_buff* dpdk_frame_buff::make_recv(struct rte_mbuf* mbuf)
{
    // The receive verdict has cut the buffer to the datagram: what follows
    // the 42 header bytes is the payload.
    const size_t size = mbuf->data_len > HDR_SIZE_UDP_IPV4 ? mbuf->data_len - HDR_SIZE_UDP_IPV4 : 0;
    return new (of(mbuf)) dpdk_frame_buff(mbuf, size);
}

namespace dpdk {

void frame_list_push(dpdk_frame_buff*& head, dpdk_frame_buff* frame)
{
    if (head == nullptr) {
        head        = frame;
        frame->next = frame;
        frame->prev = frame;
        return;
    }
    dpdk_frame_buff* tail = head->prev;
    frame->prev           = tail;
    frame->next           = head;
    tail->next            = frame;
    head->prev            = frame;
}

dpdk_frame_buff* frame_list_pop(dpdk_frame_buff*& head)
{
    dpdk_frame_buff* frame = head;
    if (frame == nullptr)
        return nullptr;
    if (frame->next == frame) {
        head = nullptr;
    } else {
        head       = frame->next;
        head->prev = frame->prev;
        frame->prev->next = head;
    }
    frame->next = nullptr;
    frame->prev = nullptr;
    return frame;
}

uint16_t parse_udp_port(const std::string& text)
{
    // Only the low 16 bits of the number count.
    const unsigned long value = std::stoul(text, nullptr, 10);
    return rte_cpu_to_be_16(static_cast<uint16_t>(value & 0xffff));
}

void check_frame_sizes(size_t mtu, size_t recv_frame_size, size_t send_frame_size)
{
    const size_t max_frame_size = mtu > HDR_SIZE_UDP_IPV4 ? mtu - HDR_SIZE_UDP_IPV4 : 0;
    if (max_frame_size < send_frame_size || max_frame_size < recv_frame_size) {
        const std::string sizes = (boost::format("recv_frame_size=%d, send_frame_size=%d, "
                                                 "max_frame_size=%d, HDR_SIZE_UDP_IPV4=%d")
                                   % recv_frame_size % send_frame_size % max_frame_size
                                   % HDR_SIZE_UDP_IPV4)
                                      .str();
        IXO_LOG_ERROR("DPDK", sizes);
        ixo::throw_with_cause(
            ixo::assertion_error("{ send_frame_size, recv_frame_size } > max_frame_size"), sizes);
    }
}

void check_link_params(const link_params_t& params)
{
    const struct
    {
        const char* name;
        size_t value;
        const char* needs;
    } fields[] = {
        {"recv_frame_size", params.recv_frame_size,
            "a frame must carry at least 1 byte of UDP payload (at most the port's MTU - 42)"},
        {"send_frame_size", params.send_frame_size,
            "a frame must carry at least 1 byte of UDP payload (at most the port's MTU - 42)"},
        {"num_send_frames", params.num_send_frames, "a link needs at least 1 send frame"},
        {"num_recv_frames", params.num_recv_frames, "a link needs at least 1 receive frame"},
    };
    for (const auto& f : fields) {
        if (f.value != 0)
            continue;
        const std::string text = std::string("Invalid link parameter ") + f.name + "=0: " + f.needs;
        IXO_LOG_ERROR("DPDK", text);
        throw ixo::value_error("DPDK: " + text);
    }
}

void check_remote_ipv4(uint32_t remote_ipv4, uint32_t port_ipv4, uint32_t netmask, uint16_t port_id)
{
    const int prefix = __builtin_popcount(netmask);
    const std::string subnet =
        ipv4_to_string(port_ipv4 & netmask) + "/" + std::to_string(prefix);
    std::string text;
    if (remote_ipv4 == port_ipv4) {
        text = "Destination address " + ipv4_to_string(remote_ipv4) + " is the address of port "
               + std::to_string(port_id) + " itself: a link needs another host of " + subnet;
    } else if (prefix <= 30 && remote_ipv4 == (port_ipv4 & netmask)) {
        text = "Destination address " + ipv4_to_string(remote_ipv4)
               + " is the network address of port " + std::to_string(port_id) + "'s subnet "
               + subnet + ", not a host";
    } else {
        return;
    }
    IXO_LOG_ERROR("DPDK", text);
    throw ixo::value_error("DPDK: " + text);
}

} // namespace dpdk

udp_dpdk_link::sptr udp_dpdk_link::make(const std::string& remote_addr,
    const std::string& remote_port,
    const link_params_t& params)
{
    auto ctx              = dpdk::dpdk_ctx::get();
    dpdk::dpdk_port* port = ctx->get_route(remote_addr);
    if (port == nullptr) {
        IXO_LOG_ERROR("DPDK", "Could not find route to destination address " << remote_addr);
        throw ixo::runtime_error("DPDK: Could not find route to destination address " + remote_addr);
    }
    return make(port->id(), remote_addr, remote_port, "0", params);
}

udp_dpdk_link::sptr udp_dpdk_link::make(const uint16_t port_id,
    const std::string& remote_addr,
    const std::string& remote_port,
    const std::string& local_port,
    const link_params_t& params)
{
    // A value that cannot work is the user's mistake, not a broken invariant.
    dpdk::check_link_params(params);
    IXO_ASSERT_THROW(params.recv_frame_size > 0);
    IXO_ASSERT_THROW(params.send_frame_size > 0);
    IXO_ASSERT_THROW(params.num_send_frames > 0);
    IXO_ASSERT_THROW(params.num_recv_frames > 0);
    return std::make_shared<udp_dpdk_link>(port_id, remote_addr, remote_port, local_port, params);
}

udp_dpdk_link::udp_dpdk_link(const uint16_t port_id,
    const std::string& remote_addr,
    const std::string& remote_port,
    const std::string& local_port,
    const link_params_t& params)
    : _num_recv_frames(params.num_recv_frames)
    , _recv_frame_size(params.recv_frame_size)
    , _num_send_frames(params.num_send_frames)
    , _send_frame_size(params.send_frame_size)
{
    _ctx = dpdk::dpdk_ctx::get();
    IXO_ASSERT_THROW(_ctx);

    if (inet_pton(AF_INET, remote_addr.c_str(), &_remote_ipv4) != 1) {
        IXO_LOG_ERROR("DPDK", "Invalid destination address " << remote_addr);
        throw ixo::runtime_error("DPDK: Invalid destination address " + remote_addr);
    }
    _remote_port = dpdk::parse_udp_port(remote_port);

    _port = _ctx->get_port(port_id);
    if (_port == nullptr) {
        IXO_LOG_ERROR("DPDK", "No port with id " << port_id);
        throw ixo::runtime_error("DPDK: No port with id " + std::to_string(port_id));
    }
    // Refused before a local UDP port is taken for a link that cannot work.
    dpdk::check_remote_ipv4(_remote_ipv4, _port->ipv4_addr(), _port->netmask(), _port->id());
    // 0 when the port is taken or none is free; kept as it is.
    _local_port = _port->alloc_udp_port(dpdk::parse_udp_port(local_port));

    dpdk::check_frame_sizes(_port->mtu(), params.recv_frame_size, params.send_frame_size);

    dpdk::dpdk_adapter_info info(_port->id());
    _adapter_id = adapter_ctx::get().register_adapter(info);

    IXO_LOG_TRACE("DPDK",
        boost::format("Created udp_dpdk_link to (%s:%s)") % remote_addr % remote_port);
    IXO_LOG_TRACE("DPDK",
        boost::format("num_recv_frames=%d, recv_frame_size=%d, num_send_frames=%d, "
                      "send_frame_size=%d")
            % _num_recv_frames % _recv_frame_size % _num_send_frames % _send_frame_size);
}

udp_dpdk_link::~udp_dpdk_link()
{
    // The worker takes every frame back right after queuing it; anything
    // still listed goes back to its pool.
    while (dpdk_frame_buff* frame = dpdk::frame_list_pop(_recv_buff_head))
        rte_pktmbuf_free(frame->mbuf);
}

frame_buff::uptr udp_dpdk_link::get_recv_buff(int32_t)
{
    return frame_buff::uptr(dpdk::frame_list_pop(_recv_buff_head));
}

void udp_dpdk_link::release_recv_buff(frame_buff::uptr buff)
{
    // On the worker's release step, with the other released frames in bulk.
    auto* frame = static_cast<dpdk_frame_buff*>(buff.release());
    if (frame != nullptr)
        dpdk::mbuf_free_batch::free(frame->mbuf);
}

void udp_dpdk_link::enqueue_recv_mbuf(struct rte_mbuf* mbuf)
{
    dpdk::frame_list_push(_recv_buff_head, dpdk_frame_buff::make_recv(mbuf));
}

frame_buff::uptr udp_dpdk_link::get_send_buff(int32_t)
{
    struct rte_mbuf* mbuf = rte_pktmbuf_alloc(_port->tx_pool());
    if (mbuf == nullptr)
        return frame_buff::uptr();
    return frame_buff::uptr(dpdk_frame_buff::make_send(mbuf));
}

bool udp_dpdk_link::alloc_send_frames(void** frames, unsigned n)
{
    auto** mbufs = reinterpret_cast<struct rte_mbuf**>(frames);
    if (rte_pktmbuf_alloc_bulk(_port->tx_pool(), mbufs, n) != 0)
        return false;
    for (unsigned i = 0; i < n; ++i)
        frames[i] = dpdk_frame_buff::make_send(mbufs[i]);
    return true;
}

void udp_dpdk_link::release_send_buff(frame_buff::uptr buff)
{
    auto* frame = static_cast<dpdk_frame_buff*>(buff.release());
    if (frame == nullptr)
        return;
    struct rte_mbuf* mbuf = frame->mbuf;
    const size_t size     = frame->packet_size();
    if (size == 0) {
        rte_pktmbuf_free(mbuf);
        return;
    }
    dpdk::udp_endpoints ep;
    ep.src_mac  = _port->mac_addr();
    ep.dst_mac  = get_remote_mac();
    ep.src_ipv4 = _port->ipv4_addr();
    ep.dst_ipv4 = _remote_ipv4;
    ep.src_port = _local_port;
    ep.dst_port = _remote_port;
    // A payload beyond the frame size ran past what the link promised, one
    // beyond the buffer's room past the buffer: never put it on the wire.
    if (size > _send_frame_size || !dpdk::write_udp_headers(mbuf, ep, size)) {
        _oversize_send_drops.fetch_add(1, std::memory_order_relaxed);
        // Streamed, not formatted: this runs on the worker, which allocates nothing.
        IXO_LOG_ERROR("DPDK", "Dropping send frame: packet size " << size
                                  << " exceeds send frame size " << _send_frame_size);
        if (size <= _send_frame_size) {
            // The frame size fits the port's MTU, but the device kept a larger
            // MTU than the pools were sized for: the buffer is the real limit.
            const size_t room = data_room(mbuf);
            IXO_LOG_ERROR("DPDK", "Port " << _port->id() << " has MTU " << _port->mtu()
                                          << ", but its transmit buffers hold at most "
                                          << (room > HDR_SIZE_UDP_IPV4 ? room - HDR_SIZE_UDP_IPV4 : 0)
                                          << " payload bytes (data room " << room
                                          << " less 42 header bytes)");
        }
        rte_pktmbuf_free(mbuf);
        return;
    }

    // On the worker the frame joins the port's stage, which the worker
    // sends once per pass (preparing it there).
    const uint16_t port_id = _port->id();
    dpdk::tx_stage* stage  = dpdk::tx_stage::current();
    if (stage != nullptr && stage->port_id() == port_id && stage->queue() == _queue) {
        stage->add(mbuf);
        return;
    }
    if (rte_eth_tx_prepare(port_id, _queue, &mbuf, 1) != 1) {
        rte_pktmbuf_free(mbuf); // refused: the buffer goes back, nothing is sent
        throw ixo::runtime_error("DPDK: Failed to prepare TX buffer for send");
    }
    if (!dpdk::send_bounded(port_id, _queue, mbuf)) {
        _stalled_send_drops.fetch_add(1, std::memory_order_relaxed);
        IXO_LOG_WARNING("DPDK", "Dropping send frame: port " << port_id << " took no frame for "
                                    << dpdk::tx_stage::STALL_LIMIT_US << " us");
    }
}

}} // namespace ixo::transport
