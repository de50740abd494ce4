// A frame: a payload pointer and size inside a packet buffer of some transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ixo { namespace transport {

// Where a received datagram came from, as recvfrom gives it: the sender's
// IPv4 address and UDP port, both in network byte order (as sockaddr_in's
// sin_addr.s_addr and sin_port).
struct datagram_source
{
    uint32_t ipv4 = 0;
    uint16_t port = 0;
};

class frame_buff
{
public:
    // Who owns a frame: whoever holds its uptr, until it passes the uptr to
    // a release operation (a client's release_recv_buff / release_send_buff,
    // or a link's), which takes it over. The deleter does nothing: a frame
    // goes back to its pool only through a release operation. A uptr that
    // is reset or destroyed while it holds a frame loses that frame: its
    // buffer is not returned, and the client it came from has one frame
    // fewer to hand out for the rest of its life. The deleter is empty by
    // the transport's contract (frames live inside packet buffers that only
    // the link can free).
    struct deleter
    {
        void operator()(frame_buff*) const {}
    };
    using uptr = std::unique_ptr<frame_buff, deleter>;

    void* data() const { return _data; }
    size_t packet_size() const { return _packet_size; }
    void set_packet_size(size_t size) { _packet_size = size; }

    // The sender of a frame received on a UDP link. A received frame keeps
    // its IPv4 header (20 bytes, no options: the link takes no other) and
    // UDP header right in front of the payload, so this reads them there
    // and costs the receive path nothing. Meaningless for a send frame.
    datagram_source source() const
    {
        // Source address at IPv4 header offset 12, source port at UDP
        // header offset 0: 16 and 8 bytes before the payload.
        const auto* payload = static_cast<const uint8_t*>(_data);
        datagram_source s;
        std::memcpy(&s.ipv4, payload - 16, sizeof(s.ipv4));
        std::memcpy(&s.port, payload - 8, sizeof(s.port));
        return s;
    }

protected:
    void* _data         = nullptr;
    size_t _packet_size = 0;
};

}} // namespace ixo::transport
