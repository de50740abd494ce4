#include "transport_endpoint.hpp"
#include <ixolib/transport/io_counters.hpp>
#include <cstring>

namespace ixo { namespace linktest {

using namespace ixo::transport;

namespace {

// Frames a client may hold in each direction: the self-test's, enough to
// ride out a receiving thread's scheduling delay at 8000-byte frames.
constexpr size_t NUM_FRAMES = 511;

// The service's counters that count a frame dropped rather than carried:
// drop_* on receive, tx_* but tx_frames on transmit, and ARP frames not
// sent.
bool is_drop(const char* name)
{
    if (std::strncmp(name, "drop_", 5) == 0)
        return true;
    if (std::strncmp(name, "tx_", 3) == 0)
        return std::strcmp(name, "tx_frames") != 0;
    return std::strcmp(name, "arp_tx_failed") == 0;
}

} // namespace

std::unique_ptr<transport_endpoint> transport_endpoint::make(const dpdk::context::sptr& ctx,
    const std::string& remote_addr,
    uint16_t remote_port,
    uint16_t local_port,
    size_t size,
    sides use)
{
    link_params_t params;
    params.recv_frame_size = params.send_frame_size = size;
    params.num_recv_frames = params.num_send_frames = NUM_FRAMES;
    params.recv_buff_size = params.send_buff_size = NUM_FRAMES * size;
    const std::string remote_port_text            = std::to_string(remote_port);
    dpdk::udp_link link = local_port == 0 ? dpdk::udp_link::make(remote_addr, remote_port_text, params)
                                          : dpdk::udp_link::make(ctx->route_port(remote_addr), remote_addr,
                                              remote_port_text, std::to_string(local_port), params);
    std::unique_ptr<transport_endpoint> ep(
        new transport_endpoint(link, ctx->get_io_service(link.port_id()), size));
    if (use.recv) {
        ep->_srv->attach_recv_link(link);
        ep->_recv_attached = true;
        ep->_rx            = ep->_srv->make_recv_client(link);
    }
    if (use.send && remote_port != 0)
        ep->_attach_send();
    return ep;
}

transport_endpoint::transport_endpoint(dpdk::udp_link link, io_service::sptr srv, size_t size)
    : _link(std::move(link))
    , _srv(std::move(srv))
    , _size(size)
{}

transport_endpoint::~transport_endpoint()
{
    _tx.reset();
    _rx.reset();
    try {
        if (_send_attached)
            _srv->detach_send_link(_link);
        if (_recv_attached)
            _srv->detach_recv_link(_link);
    } catch (...) {
        // At the end of a run whose worker has gone: nothing left to undo.
    }
}

void transport_endpoint::_attach_send()
{
    _srv->attach_send_link(_link); // resolves the far end's MAC by ARP
    _send_attached = true;
    _tx            = _srv->make_send_client(_link);
}

std::string transport_endpoint::local_text() const
{
    return "port " + std::to_string(_link.port_id());
}

size_t transport_endpoint::send(size_t n, const fill_fn& fill, int timeout_ms)
{
    frame_buff* frames[BURST];
    const size_t got = _tx->get_send_buffs(frames, n < BURST ? n : BURST, timeout_ms);
    for (size_t i = 0; i < got; ++i) {
        fill(static_cast<uint8_t*>(frames[i]->data()));
        frames[i]->set_packet_size(_size);
    }
    _tx->release_send_buffs(frames, got);
    return got;
}

size_t transport_endpoint::receive(const take_fn& take, int timeout_ms)
{
    frame_buff* frames[BURST];
    const size_t got = _rx->get_recv_buffs(frames, BURST, timeout_ms);
    try {
        for (size_t i = 0; i < got; ++i) {
            const datagram_source s = frames[i]->source();
            peer_addr from;
            from.ipv4 = s.ipv4;
            from.port = s.port;
            take(static_cast<const uint8_t*>(frames[i]->data()), frames[i]->packet_size(), from);
        }
    } catch (...) {
        // A reply's attach that failed: the frames still go back.
        _rx->release_recv_buffs(frames, got);
        throw;
    }
    _rx->release_recv_buffs(frames, got);
    return got;
}

bool transport_endpoint::reply(const peer_addr& from, const uint8_t* data, size_t len)
{
    const uint16_t port = static_cast<uint16_t>((from.port >> 8) | (from.port << 8));
    if (port != _link.remote_port())
        _link.set_remote_port(port); // the sender's port: where the answer goes
    if (!_send_attached)
        _attach_send();
    frame_buff::uptr out = _tx->get_send_buff(100);
    if (!out)
        return false;
    std::memcpy(out->data(), data, len < _size ? len : _size);
    out->set_packet_size(len < _size ? len : _size);
    _tx->release_send_buff(std::move(out));
    return true;
}

named_counts transport_endpoint::drops() const
{
    named_counts out;
    for (const auto& c : dpdk::get_counters(*_srv).by_name()) {
        if (is_drop(c.name))
            out.emplace_back(c.name, c.value);
    }
    for (const auto& c : _link.get_counters().by_name()) {
        if (c.first != "received" && c.first != "sent")
            out.emplace_back("link_" + c.first, c.second);
    }
    return out;
}

uint64_t transport_endpoint::send_drops() const
{
    const link_counters c = _link.get_counters();
    return c.send_dropped_oversize + c.send_dropped_stalled;
}

}} // namespace ixo::linktest
