// libFuzzer target for the wire module: the receive verdict on one frame
// (from its bytes and as a packet buffer) and the frames the transport
// writes (ARP reply and request, UDP headers), each written frame
// classified again.
//
// Input: a 6-byte port header, then the frame.
//   byte 0     bits 0-1: the NIC's IPv4 checksum state, bits 3-4: its UDP
//              checksum state (each unknown, good, bad, none); bit 2: take
//              the port's address from bytes 1-5, otherwise the port is
//              192.168.10.1/24
//   byte 1     prefix length (1 + byte % 32)
//   bytes 2-5  port address, network byte order
//   bytes 6-   the Ethernet frame
//
// Frames are copied into heap buffers of exactly their size, so reading or
// writing a byte past one trips AddressSanitizer. Every verdict is checked
// against the frame's raw bytes; a failed property aborts with a message.
#include "transport/wire/rx_classify.hpp"
#include "transport/wire/wire.hpp"
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_mbuf_core.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ixo { namespace test {

using namespace ::ixo::transport::dpdk;

namespace {

constexpr size_t PORT_HDR_LEN = 6;
// 192.168.10.1/24 in network byte order, as the port holds it.
const uint32_t DEFAULT_IPV4          = rte_cpu_to_be_32(0xc0a80a01);
const uint32_t DEFAULT_NETMASK       = rte_cpu_to_be_32(0xffffff00);
const struct rte_ether_addr PORT_MAC = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};

[[noreturn]] void fail(const char* what, size_t len)
{
    std::fprintf(stderr, "rx_fuzz: property violated: %s (frame of %zu bytes)\n", what, len);
    std::abort();
}

#define CHECK(cond, len)                                                                                     \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            fail(#cond, len);                                                                                \
    } while (0)

// A heap buffer of exactly n bytes (at least one, so that it has an address).
std::unique_ptr<uint8_t[]> exact(size_t n)
{
    return std::unique_ptr<uint8_t[]>(new uint8_t[n > 0 ? n : 1]);
}

// Raw reads from a frame, independent of the code under test.
uint16_t be16_at(const uint8_t* p, size_t off)
{
    return static_cast<uint16_t>(p[off] << 8 | p[off + 1]);
}

uint32_t raw32_at(const uint8_t* p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, p + off, sizeof(v));
    return v;
}

uint16_t raw16_at(const uint8_t* p, size_t off)
{
    uint16_t v;
    std::memcpy(&v, p + off, sizeof(v));
    return v;
}

// Frame offsets: Ethernet 0..13, IPv4 14..33, UDP 34..41, ARP 14..41.
constexpr size_t OFF_ETH_DST    = 0;
constexpr size_t OFF_ETH_SRC    = 6;
constexpr size_t OFF_ETHER_TYPE = 12;
constexpr size_t OFF_VER_IHL    = 14;
constexpr size_t OFF_TOTAL_LEN  = 16;
constexpr size_t OFF_FRAG       = 20;
constexpr size_t OFF_TTL        = 22;
constexpr size_t OFF_PROTO      = 23;
constexpr size_t OFF_IP_SRC     = 26;
constexpr size_t OFF_IP_DST     = 30;
constexpr size_t OFF_UDP_SPORT  = 34;
constexpr size_t OFF_UDP_DPORT  = 36;
constexpr size_t OFF_UDP_LEN    = 38;
constexpr size_t OFF_UDP_CKSUM  = 40;
constexpr size_t UDP_PAYLOAD    = 42;
constexpr size_t OFF_ARP_OP     = 20;
constexpr size_t OFF_ARP_SHA    = 22;
constexpr size_t OFF_ARP_SPA    = 28;
constexpr size_t OFF_ARP_THA    = 32;
constexpr size_t OFF_ARP_TPA    = 38;

// The NIC's checksum flags from two bits each.
uint64_t ip_flags(unsigned bits)
{
    const uint64_t states[] = {RTE_MBUF_F_RX_IP_CKSUM_UNKNOWN, RTE_MBUF_F_RX_IP_CKSUM_GOOD,
        RTE_MBUF_F_RX_IP_CKSUM_BAD, RTE_MBUF_F_RX_IP_CKSUM_NONE};
    return states[bits & 3];
}

uint64_t l4_flags(unsigned bits)
{
    const uint64_t states[] = {RTE_MBUF_F_RX_L4_CKSUM_UNKNOWN, RTE_MBUF_F_RX_L4_CKSUM_GOOD,
        RTE_MBUF_F_RX_L4_CKSUM_BAD, RTE_MBUF_F_RX_L4_CKSUM_NONE};
    return states[bits & 3];
}

bool ip_cksum_refused(uint64_t flags)
{
    const uint64_t ip = flags & RTE_MBUF_F_RX_IP_CKSUM_MASK;
    return ip == RTE_MBUF_F_RX_IP_CKSUM_BAD || ip == RTE_MBUF_F_RX_IP_CKSUM_NONE;
}

// The port's address, its subnet's broadcast or the limited broadcast.
bool for_port(uint32_t dst, uint32_t ipv4, uint32_t netmask)
{
    return dst == ipv4 || dst == (ipv4 | ~netmask) || dst == UINT32_MAX;
}

// The port's MAC or broadcast.
bool for_port_mac(const uint8_t* f)
{
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return std::memcmp(f + OFF_ETH_DST, PORT_MAC.addr_bytes, 6) == 0
        || std::memcmp(f + OFF_ETH_DST, broadcast, 6) == 0;
}

rx_port_addr port_of(uint32_t ipv4, uint32_t netmask, const struct rte_ether_addr& mac = PORT_MAC)
{
    rx_port_addr port;
    port.ipv4    = ipv4;
    port.netmask = netmask;
    port.mac     = mac;
    return port;
}

// A datagram for the port that nothing is wrong with, judged from the raw
// bytes: a sound one must be delivered, and only a sound one.
bool sound_udp_for_port(const uint8_t* f, size_t len, uint32_t ipv4, uint32_t netmask, uint64_t flags)
{
    if (len < UDP_PAYLOAD || !for_port_mac(f) || be16_at(f, OFF_ETHER_TYPE) != 0x0800
        || ip_cksum_refused(flags))
        return false;
    const size_t total_len = be16_at(f, OFF_TOTAL_LEN);
    const size_t udp_len   = be16_at(f, OFF_UDP_LEN);
    const bool l4_bad      = (flags & RTE_MBUF_F_RX_L4_CKSUM_MASK) == RTE_MBUF_F_RX_L4_CKSUM_BAD
        && raw16_at(f, OFF_UDP_CKSUM) != 0;
    return f[OFF_VER_IHL] == 0x45 && total_len >= 28 && total_len <= len - 14
        && for_port(raw32_at(f, OFF_IP_DST), ipv4, netmask) && f[OFF_PROTO] == 17
        && (be16_at(f, OFF_FRAG) & 0x3fff) == 0 && udp_len >= 8 && udp_len <= total_len - 20 && !l4_bad;
}

// The same verdict through a packet buffer, which a UDP verdict cuts to
// the datagram.
void check_mbuf(
    const rx_verdict& v, const uint8_t* f, size_t len, uint32_t ipv4, uint32_t netmask, uint64_t flags)
{
    if (len > UINT16_MAX)
        return;
    std::unique_ptr<uint8_t[]> copy = exact(len);
    if (len != 0)
        std::memcpy(copy.get(), f, len);
    struct rte_mbuf m;
    std::memset(&m, 0, sizeof(m));
    m.buf_addr         = copy.get();
    m.buf_len          = static_cast<uint16_t>(len);
    m.data_len         = static_cast<uint16_t>(len);
    m.pkt_len          = static_cast<uint32_t>(len);
    m.nb_segs          = 1;
    m.ol_flags         = flags;
    const rx_verdict w = rx_classify(&m, port_of(ipv4, netmask));
    CHECK(w.kind == v.kind && w.reason == v.reason, len);
    if (v.kind == rx_kind::udp) {
        CHECK(w.payload_len == v.payload_len && std::memcmp(&w.key, &v.key, sizeof(flow_key)) == 0, len);
        CHECK(m.data_len == UDP_PAYLOAD + v.payload_len && m.pkt_len == m.data_len, len);
    } else {
        CHECK(m.data_len == len, len);
    }
    CHECK(len == 0 || std::memcmp(copy.get(), f, len) == 0, len);
}

void check_udp(
    const rx_verdict& v, const uint8_t* f, size_t len, uint32_t ipv4, uint32_t netmask, uint64_t flags)
{
    CHECK(sound_udp_for_port(f, len, ipv4, netmask, flags), len);

    // The payload lies inside the IPv4 datagram and has the UDP length's size.
    CHECK(v.payload_offset == UDP_PAYLOAD, len);
    CHECK(v.payload_len + 8 == be16_at(f, OFF_UDP_LEN), len);
    CHECK(v.payload_offset + v.payload_len <= 14 + size_t(be16_at(f, OFF_TOTAL_LEN)), len);

    // Broadcasts are looked up under the port's own address; reserved fields
    // take part in hashing and must be zero.
    CHECK(v.key.ipv4 == ipv4, len);
    CHECK(v.key.udp_port == raw16_at(f, OFF_UDP_DPORT), len);
    CHECK(v.key.reserved0 == 0 && v.key.reserved1 == 0, len);

    // Written again with the same addresses and payload, the datagram comes
    // out sound, with the same verdict.
    udp_endpoints ep;
    std::memcpy(&ep.dst_mac, f + OFF_ETH_DST, 6);
    std::memcpy(&ep.src_mac, f + OFF_ETH_SRC, 6);
    ep.src_ipv4                    = raw32_at(f, OFF_IP_SRC);
    ep.dst_ipv4                    = raw32_at(f, OFF_IP_DST);
    ep.src_port                    = raw16_at(f, OFF_UDP_SPORT);
    ep.dst_port                    = raw16_at(f, OFF_UDP_DPORT);
    const size_t frame_len         = UDP_PAYLOAD + v.payload_len;
    std::unique_ptr<uint8_t[]> out = exact(frame_len);
    std::memcpy(out.get() + UDP_PAYLOAD, f + UDP_PAYLOAD, v.payload_len);
    CHECK(write_udp_headers(out.get(), frame_len, ep, v.payload_len) == frame_len, len);
    const uint8_t* o = out.get();
    CHECK(std::memcmp(o, f, 12) == 0 && be16_at(o, OFF_ETHER_TYPE) == 0x0800, len);
    CHECK(o[OFF_VER_IHL] == 0x45 && be16_at(o, OFF_TOTAL_LEN) == v.payload_len + 28, len);
    CHECK(be16_at(o, OFF_FRAG) == 0x4000 && o[OFF_TTL] == 64 && o[OFF_PROTO] == 17, len);
    CHECK(std::memcmp(o + OFF_IP_SRC, f + OFF_IP_SRC, 12) == 0, len); // addresses and ports
    CHECK(be16_at(o, OFF_UDP_LEN) == v.payload_len + 8 && raw16_at(o, OFF_UDP_CKSUM) == 0, len);
    const rx_verdict again = rx_classify(o, frame_len, port_of(ipv4, netmask));
    CHECK(again.kind == rx_kind::udp && again.payload_len == v.payload_len, len);
    CHECK(std::memcmp(&again.key, &v.key, sizeof(flow_key)) == 0, len);
}

void check_arp(const uint8_t* f, size_t len, uint32_t ipv4, uint32_t netmask)
{
    CHECK(len >= ARP_FRAME_SIZE && be16_at(f, OFF_ETHER_TYPE) == 0x0806 && for_port_mac(f), len);
    const auto* req = reinterpret_cast<const struct rte_arp_hdr*>(f + ETHER_HDR_LEN);

    // The reply: exactly 42 bytes, so writing past it trips ASan too.
    std::unique_ptr<uint8_t[]> reply = exact(ARP_FRAME_SIZE);
    CHECK(write_arp_reply(reply.get(), ARP_FRAME_SIZE - 1, *req, PORT_MAC, ipv4) == 0, len);
    CHECK(write_arp_reply(reply.get(), ARP_FRAME_SIZE, *req, PORT_MAC, ipv4) == ARP_FRAME_SIZE, len);
    const uint8_t* r   = reply.get();
    const uint8_t* sha = f + OFF_ARP_SHA;
    const uint8_t* spa = f + OFF_ARP_SPA;
    CHECK(std::memcmp(r + 0, sha, 6) == 0, len); // to the requester
    CHECK(std::memcmp(r + 6, PORT_MAC.addr_bytes, 6) == 0, len);
    CHECK(be16_at(r, 12) == 0x0806, len);
    CHECK(be16_at(r, 14) == 1 && be16_at(r, 16) == 0x0800 && r[18] == 6 && r[19] == 4, len);
    CHECK(be16_at(r, 20) == 2, len); // a reply
    CHECK(std::memcmp(r + 22, PORT_MAC.addr_bytes, 6) == 0, len);
    CHECK(raw32_at(r, 28) == ipv4, len);
    CHECK(std::memcmp(r + 32, sha, 6) == 0, len);
    CHECK(std::memcmp(r + 38, spa, 4) == 0, len);
    // The reply reaches the requester, whose MAC it is addressed to.
    struct rte_ether_addr requester;
    std::memcpy(&requester, sha, 6);
    CHECK(rx_classify(r, ARP_FRAME_SIZE, port_of(ipv4, netmask, requester)).kind == rx_kind::arp, len);

    // Written over the request itself (the caller may reuse the frame), the
    // reply must come out the same.
    std::unique_ptr<uint8_t[]> in_place = exact(ARP_FRAME_SIZE);
    std::memcpy(in_place.get(), f, ARP_FRAME_SIZE);
    write_arp_reply(in_place.get(), ARP_FRAME_SIZE,
        *reinterpret_cast<const struct rte_arp_hdr*>(in_place.get() + ETHER_HDR_LEN), PORT_MAC, ipv4);
    CHECK(std::memcmp(in_place.get(), r, ARP_FRAME_SIZE) == 0, len);

    // The port's own request for the sender's address.
    const uint32_t target            = raw32_at(f, OFF_ARP_SPA);
    std::unique_ptr<uint8_t[]> query = exact(ARP_FRAME_SIZE);
    CHECK(write_arp_request(query.get(), ARP_FRAME_SIZE - 1, PORT_MAC, ipv4, target) == 0, len);
    CHECK(write_arp_request(query.get(), ARP_FRAME_SIZE, PORT_MAC, ipv4, target) == ARP_FRAME_SIZE, len);
    const uint8_t* q                  = query.get();
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const uint8_t zero[6]      = {};
    CHECK(std::memcmp(q + 0, broadcast, 6) == 0 && std::memcmp(q + 6, PORT_MAC.addr_bytes, 6) == 0, len);
    CHECK(be16_at(q, 12) == 0x0806 && be16_at(q, 14) == 1 && be16_at(q, 16) == 0x0800, len);
    CHECK(q[18] == 6 && q[19] == 4 && be16_at(q, OFF_ARP_OP) == 1, len);
    CHECK(std::memcmp(q + OFF_ARP_SHA, PORT_MAC.addr_bytes, 6) == 0 && raw32_at(q, OFF_ARP_SPA) == ipv4, len);
    CHECK(std::memcmp(q + OFF_ARP_THA, zero, 6) == 0 && raw32_at(q, OFF_ARP_TPA) == target, len);
    CHECK(rx_classify(q, ARP_FRAME_SIZE, port_of(ipv4, netmask)).kind == rx_kind::arp, len);
}

// A datagram for the port written into a buffer of exactly room bytes:
// written when the headers and payload fit, refused untouched otherwise;
// once written, it is delivered with that payload size.
void check_udp_write(const uint8_t* data, size_t size, uint32_t ipv4, uint32_t netmask)
{
    const size_t room    = size;
    const size_t payload = size >= 2 ? size_t(data[0] | data[1] << 8) % (size + 8) : 0;
    udp_endpoints ep;
    ep.src_mac                     = PORT_MAC;
    ep.dst_mac                     = PORT_MAC;
    ep.src_ipv4                    = rte_cpu_to_be_32(0x0a000001);
    ep.dst_ipv4                    = ipv4;
    ep.src_port                    = rte_cpu_to_be_16(49600);
    ep.dst_port                    = rte_cpu_to_be_16(static_cast<uint16_t>(size));
    std::unique_ptr<uint8_t[]> buf = exact(room);
    if (room != 0)
        std::memcpy(buf.get(), data, room);
    const size_t written = write_udp_headers(buf.get(), room, ep, payload);
    if (UDP_PAYLOAD + payload > room) {
        CHECK(written == 0, size);
        CHECK(room == 0 || std::memcmp(buf.get(), data, room) == 0, size);
        return;
    }
    CHECK(written == UDP_PAYLOAD + payload, size);
    // Only the headers are written: the payload is the caller's.
    CHECK(std::memcmp(buf.get() + UDP_PAYLOAD, data + UDP_PAYLOAD, room - UDP_PAYLOAD) == 0, size);
    const rx_verdict v = rx_classify(buf.get(), room, port_of(ipv4, netmask));
    CHECK(v.kind == rx_kind::udp && v.payload_len == payload && v.key.udp_port == ep.dst_port, size);
}

} // namespace

}} // namespace ixo::test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ixo::test;
    if (size < PORT_HDR_LEN)
        return 0;
    const uint64_t flags = ip_flags(data[0]) | l4_flags(data[0] >> 3);
    uint32_t ipv4        = DEFAULT_IPV4;
    uint32_t netmask     = DEFAULT_NETMASK;
    if (data[0] & 4) {
        const unsigned prefix = 1 + data[1] % 32;
        netmask               = rte_cpu_to_be_32(~uint32_t(0) << (32 - prefix));
        std::memcpy(&ipv4, data + 2, sizeof(ipv4));
    }

    const size_t len                 = size - PORT_HDR_LEN;
    std::unique_ptr<uint8_t[]> frame = exact(len);
    if (len != 0)
        std::memcpy(frame.get(), data + PORT_HDR_LEN, len);
    const uint8_t* f = frame.get();

    const rx_verdict v = rx_classify(f, len, port_of(ipv4, netmask), flags);
    // Another host's frame is that host's, whatever it holds.
    if (len >= ETHER_HDR_LEN)
        CHECK((v.reason == rx_drop::foreign_mac) == !for_port_mac(f), len);
    switch (v.kind) {
        case rx_kind::udp:
            CHECK(v.reason == rx_drop::none, len);
            check_udp(v, f, len, ipv4, netmask, flags);
            break;
        case rx_kind::arp:
            CHECK(v.reason == rx_drop::none, len);
            check_arp(f, len, ipv4, netmask);
            break;
        case rx_kind::drop:
            CHECK(v.reason != rx_drop::none && v.reason != rx_drop::multi_seg, len);
            CHECK(!sound_udp_for_port(f, len, ipv4, netmask, flags), len);
            break;
        default: fail("unknown verdict kind", len);
    }
    check_mbuf(v, f, len, ipv4, netmask, flags);
    check_udp_write(f, len, ipv4, netmask);
    return 0;
}
