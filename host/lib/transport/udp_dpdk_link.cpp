#include "transport/udp_dpdk_link.hpp"
#include "transport/adapter.hpp"
#include "transport/common/intrusive_ring.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include "transport/bringup/tx_stage.hpp"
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
    // A buffer with less room than that (not one of the transmit pools')
    // keeps its packet start.
    if (mbuf->buf_len >= dpdk::TX_DATA_OFF)
        mbuf->data_off = dpdk::TX_DATA_OFF;
    return new (of(mbuf)) dpdk_frame_buff(mbuf, 0);
}

namespace {

// Stores value only where it differs: the user's CPU keeps reading a
// receive frame's record, and a store that changes nothing would still take
// the line from it.
template <typename T>
void store_changed(T& field, T value)
{
    if (field != value)
        field = value;
}

} // namespace

dpdk_frame_buff* dpdk_frame_buff::make_recv(struct rte_mbuf* mbuf)
{
    // The receive verdict has cut the buffer to the datagram: what follows
    // the 42 header bytes is the payload.
    const size_t size      = mbuf->data_len > HDR_SIZE_UDP_IPV4 ? mbuf->data_len - HDR_SIZE_UDP_IPV4 : 0;
    dpdk_frame_buff* frame = of(mbuf);
    // A receive buffer keeps its record in its private area, zeroed when the
    // pool was made: a record already naming this buffer was set up by an
    // earlier arrival, and only the fields that differ are written.
    if (frame->mbuf != mbuf)
        return new (frame) dpdk_frame_buff(mbuf, size);
    store_changed(frame->_data, static_cast<void*>(rte_pktmbuf_mtod_offset(mbuf, char*, HDR_SIZE_UDP_IPV4)));
    store_changed(frame->_packet_size, size);
    store_changed(frame->next, static_cast<dpdk_frame_buff*>(nullptr));
    store_changed(frame->prev, static_cast<dpdk_frame_buff*>(nullptr));
    return frame;
}

namespace dpdk {

std::string ipv4_text(uint32_t ipv4)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ipv4, text, sizeof(text));
    return text;
}

void frame_list_push(dpdk_frame_buff*& head, dpdk_frame_buff* frame)
{
    intrusive_ring<dpdk_frame_buff>::push_back(head, frame);
}

dpdk_frame_buff* frame_list_pop(dpdk_frame_buff*& head)
{
    return intrusive_ring<dpdk_frame_buff>::pop_front(head);
}

uint16_t parse_udp_port(const std::string& text, udp_port_role role)
{
    const bool local = role == udp_port_role::local;
    // Whole decimal digits only: std::stoul would take a sign, spaces and a
    // tail of other characters, and wrap a number beyond 16 bits.
    unsigned long value = 0;
    bool ok             = !text.empty() && text.size() <= 5;
    for (char c : text) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    ok = ok && value <= 65535;
    if (!ok) {
        raise_logged<ixo::value_error>(DPDK_LOG,
            std::string("Invalid ") + (local ? "local" : "remote") + " UDP port \"" + text
                + "\": a port is a whole decimal number in 1..65535"
                + (local ? ", or 0 for any free one" : ", or 0 for none yet"));
    }
    return rte_cpu_to_be_16(static_cast<uint16_t>(value));
}

uint32_t parse_remote_ipv4(const std::string& text)
{
    uint32_t ipv4 = 0;
    if (inet_pton(AF_INET, text.c_str(), &ipv4) != 1)
        raise_logged(DPDK_LOG, "Invalid destination address " + text);
    return ipv4;
}

void check_frame_sizes(size_t mtu, size_t recv_frame_size, size_t send_frame_size, const std::string& limit)
{
    const size_t max_frame_size = mtu > HDR_SIZE_UDP_IPV4 ? mtu - HDR_SIZE_UDP_IPV4 : 0;
    if (max_frame_size < send_frame_size || max_frame_size < recv_frame_size) {
        const std::string sizes = (boost::format("recv_frame_size=%d, send_frame_size=%d, "
                                                 "max_frame_size=%d, HDR_SIZE_UDP_IPV4=%d")
            % recv_frame_size % send_frame_size % max_frame_size % HDR_SIZE_UDP_IPV4)
                                      .str();
        IXO_LOG_ERROR(DPDK_LOG, sizes);
        const ixo::assertion_error error("{ send_frame_size, recv_frame_size } > max_frame_size");
        if (limit.empty())
            ixo::throw_with_cause(error, sizes);
        IXO_LOG_ERROR(DPDK_LOG, limit);
        // The sizes, then what bounds them and how to raise it.
        try {
            ixo::throw_with_cause(ixo::runtime_error(sizes), limit);
        } catch (...) {
            std::throw_with_nested(error);
        }
    }
}

void check_link_params(const link_params_t& params)
{
    // Each field with the condition it must meet: a zero is the user's value,
    // so it raises a value error naming it, with the condition as its cause.
    const struct
    {
        const char* name;
        size_t value;
        const char* needs;
        const char* condition;
    } fields[] = {
        {"recv_frame_size", params.recv_frame_size,
            "a frame must carry at least 1 byte of UDP payload (at most the port's MTU - 42)",
            "params.recv_frame_size > 0"},
        {"send_frame_size", params.send_frame_size,
            "a frame must carry at least 1 byte of UDP payload (at most the port's MTU - 42)",
            "params.send_frame_size > 0"},
        {"num_send_frames", params.num_send_frames, "a link needs at least 1 send frame",
            "params.num_send_frames > 0"},
        {"num_recv_frames", params.num_recv_frames, "a link needs at least 1 receive frame",
            "params.num_recv_frames > 0"},
    };
    for (const auto& f : fields) {
        if (f.value != 0)
            continue;
        const std::string text = std::string("Invalid link parameter ") + f.name + "=0: " + f.needs;
        IXO_LOG_ERROR(DPDK_LOG, text);
        ixo::throw_with_cause(ixo::value_error("DPDK: " + text), f.condition);
    }
}

void check_remote_ipv4(uint32_t remote_ipv4, uint32_t port_ipv4, uint32_t netmask, uint16_t port_id)
{
    const int prefix         = __builtin_popcount(netmask);
    const std::string subnet = ipv4_text(port_ipv4 & netmask) + "/" + std::to_string(prefix);
    std::string text;
    if (remote_ipv4 == port_ipv4) {
        text = "Destination address " + ipv4_text(remote_ipv4) + " is the address of port "
            + std::to_string(port_id) + " itself: a link needs another host of " + subnet;
    } else if (prefix <= 30 && remote_ipv4 == (port_ipv4 & netmask)) {
        text = "Destination address " + ipv4_text(remote_ipv4) + " is the network address of port "
            + std::to_string(port_id) + "'s subnet " + subnet + ", not a host";
    } else {
        return;
    }
    raise_logged<ixo::value_error>(DPDK_LOG, text);
}

} // namespace dpdk

udp_dpdk_link::udp_dpdk_link(dpdk::dpdk_port& port,
    std::shared_ptr<void> port_owner,
    const std::string& remote_addr,
    const std::string& remote_port,
    const std::string& local_port,
    const link_params_t& params)
    : _port_owner(std::move(port_owner))
    , _port(&port)
    , _num_recv_frames(params.num_recv_frames)
    , _recv_frame_size(params.recv_frame_size)
    , _num_send_frames(params.num_send_frames)
    , _send_frame_size(params.send_frame_size)
{
    IXO_ASSERT_THROW(_port_owner);

    _remote_ipv4 = dpdk::parse_remote_ipv4(remote_addr);
    _remote_port.store(dpdk::parse_udp_port(remote_port, dpdk::udp_port_role::remote));
    const uint16_t wanted_port = dpdk::parse_udp_port(local_port, dpdk::udp_port_role::local);

    // Refused before a local UDP port is taken for a link that cannot work:
    // local ports are never given back.
    dpdk::check_remote_ipv4(_remote_ipv4, _port->ipv4_addr(), _port->netmask(), _port->id());
    dpdk::check_frame_sizes(
        _port->mtu(), params.recv_frame_size, params.send_frame_size, _port->mtu_limit_text());
    _local_port  = _port->alloc_udp_port(wanted_port);
    _send_counts = _local_port != 0 ? _port->send_counts(_local_port) : nullptr;
    if (_local_port == 0) {
        // Two links on one local port would share one flow; a link without
        // a port could receive nothing.
        if (wanted_port != 0) {
            dpdk::raise_logged(dpdk::DPDK_LOG,
                "local UDP port " + std::to_string(rte_be_to_cpu_16(wanted_port)) + " is in use on port "
                    + std::to_string(_port->id()));
        }
        dpdk::raise_logged(dpdk::DPDK_LOG,
            "Attempted to allocate UDP port, but none remain on port " + std::to_string(_port->id()));
    }

    dpdk::dpdk_adapter_info info(_port->id());
    _adapter_id = adapter_ctx::get().register_adapter(info);

    IXO_LOG_TRACE(
        dpdk::DPDK_LOG, boost::format("Created udp_dpdk_link to (%s:%s)") % remote_addr % remote_port);
    IXO_LOG_TRACE(dpdk::DPDK_LOG,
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
    // On the worker of the port (its release step, the flow-control
    // callbacks), with the pass's other frees in bulk; anywhere else at once:
    // freeing is safe on any thread.
    dpdk::tx_stage& stage = _port->stage();
    if (stage.held_by() == dpdk::tx_stage::holder::caller)
        free_recv_buff(std::move(buff), stage.freed());
    else if (auto* frame = static_cast<dpdk_frame_buff*>(buff.release()))
        rte_pktmbuf_free(frame->mbuf);
}

void udp_dpdk_link::free_recv_buff(frame_buff::uptr buff, dpdk::mbuf_free_batch& freed)
{
    if (auto* frame = static_cast<dpdk_frame_buff*>(buff.release()))
        freed.add(frame->mbuf);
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

inline bool udp_dpdk_link::_write_headers(struct rte_mbuf* mbuf, size_t size)
{
    // A payload beyond the frame size ran past what the link promised, one
    // beyond what the port carries now (a kernel interface's MTU lowered)
    // would be lost in the driver, one beyond the buffer's room past the
    // buffer: never put it on the wire.
    if (size <= _send_frame_size && size <= _port->max_payload()) {
        dpdk::udp_endpoints ep;
        ep.src_mac  = _port->mac_addr();
        ep.dst_mac  = get_remote_mac();
        ep.src_ipv4 = _port->ipv4_addr();
        ep.dst_ipv4 = _remote_ipv4;
        ep.src_port = _local_port;
        ep.dst_port = get_remote_port();
        if (dpdk::write_udp_headers(mbuf, ep, size))
            return true;
    }
    _drop_oversize(mbuf, size);
    return false;
}

void udp_dpdk_link::_drop_oversize(struct rte_mbuf* mbuf, size_t size)
{
    _oversize_send_drops.fetch_add(1, std::memory_order_release);
    // Streamed, not formatted: this runs on the worker's data path.
    if (size > _send_frame_size) {
        IXO_LOG_ERROR(dpdk::DPDK_LOG,
            "Dropping send frame: packet size " << size << " exceeds send frame size " << _send_frame_size);
    } else if (size > _port->max_payload()) {
        IXO_LOG_ERROR(dpdk::DPDK_LOG,
            "Dropping send frame: packet size "
                << size << " beyond what port " << _port->id() << " carries now (MTU " << _port->mtu()
                << ", payloads of up to " << _port->max_payload() << " bytes)");
    } else {
        // The frame size fits the port's MTU, but the device kept a larger
        // MTU than the pools were sized for: the buffer is the real limit.
        const size_t room = data_room(mbuf);
        IXO_LOG_ERROR(dpdk::DPDK_LOG,
            "Dropping send frame: packet size " << size << " exceeds send frame size " << _send_frame_size);
        IXO_LOG_ERROR(dpdk::DPDK_LOG,
            "Port " << _port->id() << " has MTU " << _port->mtu()
                    << ", but its transmit buffers hold at most "
                    << (room > HDR_SIZE_UDP_IPV4 ? room - HDR_SIZE_UDP_IPV4 : 0)
                    << " payload bytes (data room " << room << " less 42 header bytes)");
    }
    rte_pktmbuf_free(mbuf);
}

void udp_dpdk_link::release_send_buff(frame_buff::uptr buff)
{
    // The port's stage says who sends on its queue: the worker holding it
    // (through the stage), or, while none does, any thread (at once).
    dpdk::tx_stage& stage               = _port->stage();
    const dpdk::tx_stage::holder holder = stage.held_by();
    if (holder == dpdk::tx_stage::holder::caller) {
        stage_send_buff(std::move(buff), stage);
        return;
    }
    auto* frame = static_cast<dpdk_frame_buff*>(buff.release());
    if (frame == nullptr)
        return;
    if (frame->packet_size() == 0) {
        rte_pktmbuf_free(frame->mbuf); // nothing to send: only freed, on any thread
        return;
    }
    if (holder == dpdk::tx_stage::holder::other)
        _refuse_off_worker(frame);
    _send_direct(frame);
}

void udp_dpdk_link::stage_send_buff(frame_buff::uptr buff, dpdk::tx_stage& stage)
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
    // Offered first, its outcome after: a reader that sees the outcome sees
    // the offer (see get_counters). Only the stage's worker counts here.
    _bump(_tx_offered_worker, 1);
    if (!_write_headers(mbuf, size)) {
        stage.count_oversize();
        return;
    }
    // Sent with the stage's other frames at the end of the pass (prepared
    // there); the stage counts what becomes of it on the link's block.
    stage.add(mbuf, _send_counts);
}

void udp_dpdk_link::_send_direct(dpdk_frame_buff* frame)
{
    struct rte_mbuf* mbuf  = frame->mbuf;
    const uint16_t port_id = _port->id();
    _tx_offered_direct.fetch_add(1, std::memory_order_relaxed);
    if (!_write_headers(mbuf, frame->packet_size()))
        return;
    if (rte_eth_tx_prepare(port_id, _queue, &mbuf, 1) != 1) {
        rte_pktmbuf_free(mbuf); // refused: the buffer goes back, nothing is sent
        _prepare_send_drops.fetch_add(1, std::memory_order_release);
        throw ixo::runtime_error("DPDK: Failed to prepare TX buffer for send");
    }
    if (!dpdk::send_bounded(port_id, _queue, mbuf, _port->tx_cksum_in_software())) {
        _stalled_send_drops.fetch_add(1, std::memory_order_release);
        IXO_LOG_WARNING(dpdk::DPDK_LOG,
            "Dropping send frame: port " << port_id << " took no frame for " << dpdk::tx_stage::STALL_LIMIT_US
                                         << " us");
        return;
    }
    _tx_sent_direct.fetch_add(1, std::memory_order_release);
}

void udp_dpdk_link::_refuse_off_worker(dpdk_frame_buff* frame)
{
    // Sent from here, the frame would race the port's worker on its queue.
    rte_pktmbuf_free(frame->mbuf);
    _tx_offered_direct.fetch_add(1, std::memory_order_relaxed);
    _wrong_thread_send_drops.fetch_add(1, std::memory_order_release);
    const std::string port = std::to_string(_port->id());
    dpdk::raise_logged(dpdk::DPDK_LOG,
        "release_send_buff: the frames of the link to " + dpdk::ipv4_text(_remote_ipv4) + ":"
            + std::to_string(rte_be_to_cpu_16(get_remote_port())) + " (local UDP port "
            + std::to_string(rte_be_to_cpu_16(_local_port)) + " on port " + port + ") are sent by port "
            + port + "'s worker, through a send client (make_send_client), not from this thread; "
            + "the frame was dropped (send_dropped_wrong_thread)");
}

link_counters udp_dpdk_link::get_counters() const
{
    // Outcomes first (acquire), the offers after: each frame is offered
    // before its outcome is counted, so every outcome read here has its
    // offer in the later read, and send_pending is never negative.
    constexpr auto acquire = std::memory_order_acquire;
    link_counters c;
    const dpdk::link_send_counts* staged = _send_counts;
    c.sent                  = _tx_sent_direct.load(acquire) + (staged ? staged->sent.load(acquire) : 0);
    c.send_dropped_oversize = _oversize_send_drops.load(acquire);
    c.send_dropped_stalled =
        _stalled_send_drops.load(acquire) + (staged ? staged->dropped_stalled.load(acquire) : 0);
    c.send_dropped_prepare =
        _prepare_send_drops.load(acquire) + (staged ? staged->dropped_prepare.load(acquire) : 0);
    c.send_dropped_wrong_thread = _wrong_thread_send_drops.load(acquire);
    c.offered                   = _tx_offered_worker.load(acquire) + _tx_offered_direct.load(acquire);
    const uint64_t settled      = c.sent + c.send_dropped_oversize + c.send_dropped_stalled
        + c.send_dropped_prepare + c.send_dropped_wrong_thread;
    c.send_pending             = c.offered > settled ? c.offered - settled : 0;
    c.received                 = _rx_frames.load(std::memory_order_relaxed);
    c.recv_dropped_ring_full   = _rx_dropped_ring_full.load(std::memory_order_relaxed);
    c.recv_dropped_no_receiver = _rx_dropped_no_receiver.load(std::memory_order_relaxed);
    c.recv_dropped_oversize    = _rx_dropped_oversize.load(std::memory_order_relaxed);
    return c;
}

}} // namespace ixo::transport
