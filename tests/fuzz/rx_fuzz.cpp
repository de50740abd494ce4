// libFuzzer target for the receive classification of one frame, the decision
// to answer an ARP frame and the reply written for it.
//
// Input: a 6-byte port header, then the frame.
//   byte 0     bits 0-1: the NIC's IPv4 checksum state (unknown, good, bad,
//              none); bit 2: take the port's address from bytes 1-5,
//              otherwise the port is 192.168.10.1/24
//   byte 1     prefix length (1 + byte % 32)
//   bytes 2-5  port address, network byte order
//   bytes 6-   the Ethernet frame
//
// The frame is copied into a heap buffer of exactly its size, so reading a
// byte past it trips AddressSanitizer. Every verdict is checked against the
// frame's raw bytes; a failed property aborts with a message.
#include "transport/ixo-dpdk/arp_cache.hpp"
#include "transport/ixo-dpdk/dpdk_port.hpp"
#include "transport/ixo-dpdk/rx_classify.hpp"
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace ixo::transport::dpdk;

namespace {

constexpr size_t PORT_HDR_LEN = 6;
// 192.168.10.1/24 in network byte order, as the port holds it.
const uint32_t DEFAULT_IPV4    = rte_cpu_to_be_32(0xc0a80a01);
const uint32_t DEFAULT_NETMASK = rte_cpu_to_be_32(0xffffff00);
const struct rte_ether_addr PORT_MAC = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};

[[noreturn]] void fail(const char* what, size_t len)
{
    std::fprintf(stderr, "rx_fuzz: property violated: %s (frame of %zu bytes)\n", what, len);
    std::abort();
}

#define CHECK(cond, len)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fail(#cond, len);                                                                      \
    } while (0)

// Raw reads from the frame, independent of the code under test.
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
constexpr size_t OFF_ETHER_TYPE = 12;
constexpr size_t OFF_IHL        = 14;
constexpr size_t OFF_FRAG       = 20;
constexpr size_t OFF_PROTO      = 23;
constexpr size_t OFF_IP_DST     = 30;
constexpr size_t OFF_UDP_DPORT  = 36;
constexpr size_t OFF_UDP_LEN    = 38;
constexpr size_t UDP_PAYLOAD    = 42;
constexpr size_t OFF_ARP_OP     = 20;
constexpr size_t OFF_ARP_SHA    = 22;
constexpr size_t OFF_ARP_SPA    = 28;
constexpr size_t OFF_ARP_TPA    = 38;

void check_udp(const rx_verdict& v, const uint8_t* f, size_t len, uint32_t ipv4, uint32_t netmask,
    ip_cksum_state cksum)
{
    CHECK(len >= UDP_PAYLOAD, len);
    CHECK(be16_at(f, OFF_ETHER_TYPE) == 0x0800, len);
    CHECK(cksum != ip_cksum_state::bad && cksum != ip_cksum_state::none, len);
    CHECK((f[OFF_IHL] & 0x0f) == 5, len); // no options
    CHECK((be16_at(f, OFF_FRAG) & 0x3fff) == 0, len);
    CHECK(f[OFF_PROTO] == 17, len);
    const uint32_t dst = raw32_at(f, OFF_IP_DST);
    CHECK(dst == ipv4 || (dst | netmask) == UINT32_MAX, len);

    // The payload lies inside the frame and has the UDP length's size.
    CHECK(v.payload_offset == UDP_PAYLOAD, len);
    CHECK(v.payload_offset <= len && v.payload_len <= len - v.payload_offset, len);
    CHECK(v.payload_len + 8 == be16_at(f, OFF_UDP_LEN), len);

    // Broadcasts are looked up under the port's own address; reserved fields
    // take part in hashing and must be zero.
    CHECK(v.key.ipv4 == ipv4, len);
    CHECK(v.key.udp_port == raw16_at(f, OFF_UDP_DPORT), len);
    CHECK(v.key.reserved0 == 0 && v.key.reserved1 == 0, len);
}

// A sound datagram for the port must not be dropped.
bool sound_udp_for_port(const uint8_t* f, size_t len, uint32_t ipv4, uint32_t netmask,
    ip_cksum_state cksum)
{
    if (len < UDP_PAYLOAD || be16_at(f, OFF_ETHER_TYPE) != 0x0800)
        return false;
    if (cksum == ip_cksum_state::bad || cksum == ip_cksum_state::none)
        return false;
    const uint32_t dst = raw32_at(f, OFF_IP_DST);
    const size_t udp_len = be16_at(f, OFF_UDP_LEN);
    return (dst == ipv4 || (dst | netmask) == UINT32_MAX) && f[OFF_PROTO] == 17
        && (f[OFF_IHL] & 0x0f) == 5 && (be16_at(f, OFF_FRAG) & 0x3fff) == 0 && udp_len >= 8
        && udp_len <= len - 34;
}

void check_arp_reply(const uint8_t* f, size_t len, uint32_t ipv4)
{
    const auto* req = reinterpret_cast<const struct rte_arp_hdr*>(f + ETHER_HDR_LEN);
    // Exactly 42 bytes, so writing past the reply trips ASan too.
    std::unique_ptr<uint8_t[]> reply(new uint8_t[ARP_FRAME_SIZE]);
    write_arp_reply(reply.get(), PORT_MAC, ipv4, *req);
    const uint8_t* r = reply.get();
    const uint8_t* sha = f + OFF_ARP_SHA;
    const uint8_t* spa = f + OFF_ARP_SPA;
    CHECK(std::memcmp(r + 0, sha, 6) == 0, len);             // to the requester
    CHECK(std::memcmp(r + 6, PORT_MAC.addr_bytes, 6) == 0, len);
    CHECK(be16_at(r, 12) == 0x0806, len);
    CHECK(be16_at(r, 14) == 1 && be16_at(r, 16) == 0x0800 && r[18] == 6 && r[19] == 4, len);
    CHECK(be16_at(r, 20) == 2, len);                         // a reply
    CHECK(std::memcmp(r + 22, PORT_MAC.addr_bytes, 6) == 0, len);
    CHECK(raw32_at(r, 28) == ipv4, len);
    CHECK(std::memcmp(r + 32, sha, 6) == 0, len);
    CHECK(std::memcmp(r + 38, spa, 4) == 0, len);

    // Written over the request itself (the caller may reuse the frame), the
    // reply must come out the same.
    std::unique_ptr<uint8_t[]> in_place(new uint8_t[ARP_FRAME_SIZE]);
    std::memcpy(in_place.get(), f, ARP_FRAME_SIZE);
    write_arp_reply(in_place.get(), PORT_MAC, ipv4,
        *reinterpret_cast<const struct rte_arp_hdr*>(in_place.get() + ETHER_HDR_LEN));
    CHECK(std::memcmp(in_place.get(), r, ARP_FRAME_SIZE) == 0, len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < PORT_HDR_LEN)
        return 0;
    const auto cksum = static_cast<ip_cksum_state>(data[0] & 3);
    uint32_t ipv4    = DEFAULT_IPV4;
    uint32_t netmask = DEFAULT_NETMASK;
    if (data[0] & 4) {
        const unsigned prefix = 1 + data[1] % 32;
        netmask = rte_cpu_to_be_32(~uint32_t(0) << (32 - prefix));
        std::memcpy(&ipv4, data + 2, sizeof(ipv4));
    }

    const size_t len = size - PORT_HDR_LEN;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[len]);
    if (len != 0)
        std::memcpy(frame.get(), data + PORT_HDR_LEN, len);
    const uint8_t* f = frame.get();

    const rx_verdict v = rx_classify(f, len, ipv4, netmask, cksum);
    switch (v.kind) {
        case rx_kind::udp:
            CHECK(v.reason == rx_drop::none, len);
            check_udp(v, f, len, ipv4, netmask, cksum);
            break;
        case rx_kind::arp:
            CHECK(len >= ETHER_HDR_LEN + ARP_HDR_LEN, len);
            CHECK(be16_at(f, OFF_ETHER_TYPE) == 0x0806, len);
            // Answered only when it is a request (opcode 1) for the port's
            // own address, whatever else the frame says.
            CHECK(arp_wants_reply(*reinterpret_cast<const struct rte_arp_hdr*>(f + ETHER_HDR_LEN), ipv4)
                      == (be16_at(f, OFF_ARP_OP) == 1 && raw32_at(f, OFF_ARP_TPA) == ipv4),
                len);
            check_arp_reply(f, len, ipv4);
            break;
        case rx_kind::drop:
            CHECK(v.reason != rx_drop::none, len);
            CHECK(!sound_udp_for_port(f, len, ipv4, netmask, cksum), len);
            break;
        default:
            fail("unknown verdict kind", len);
    }
    return 0;
}
