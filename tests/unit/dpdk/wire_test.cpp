// The frames the transport writes: every byte of the ARP request and reply
// and of the UDP headers at its offset, read back as raw bytes rather than
// through the structs that wrote them; and the room checks that come first.
#include "transport/wire/wire.hpp"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <rte_byteorder.h>
#include <rte_ip.h>
#include <rte_mbuf_core.h>
#include <cstring>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport::dpdk;

namespace {

const struct rte_ether_addr PORT_MAC = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
const struct rte_ether_addr PEER_MAC = {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
const uint32_t PORT_IP               = inet_addr("192.168.10.1");
const uint32_t PEER_IP               = inet_addr("192.168.10.2");

// A buffer of size bytes filled with a canary, so bytes written past a
// frame show.
constexpr uint8_t CANARY = 0x5a;
std::vector<uint8_t> canary(size_t size)
{
    return std::vector<uint8_t>(size, CANARY);
}

bool untouched(const std::vector<uint8_t>& buf, size_t from)
{
    for (size_t i = from; i < buf.size(); ++i) {
        if (buf[i] != CANARY)
            return false;
    }
    return true;
}

struct rte_arp_hdr request_from_peer()
{
    struct rte_arp_hdr req;
    std::memset(&req, 0, sizeof(req));
    req.arp_hardware     = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    req.arp_protocol     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    req.arp_hlen         = 6;
    req.arp_plen         = 4;
    req.arp_opcode       = rte_cpu_to_be_16(RTE_ARP_OP_REQUEST);
    req.arp_data.arp_sha = PEER_MAC;
    req.arp_data.arp_sip = PEER_IP;
    req.arp_data.arp_tip = PORT_IP;
    return req;
}

} // namespace

TEST(wire, arp_frames_per_table)
{
    const std::vector<uint8_t> request = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff,                  // destination: broadcast
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01,                  // source: the port
        0x08, 0x06,                                          // ARP
        0x00, 0x01, 0x08, 0x00, 6, 4,                        // Ethernet, IPv4, lengths
        0x00, 0x01,                                          // request
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 192, 168, 10, 1, // sender: the port
        0, 0, 0, 0, 0, 0, 192, 168, 10, 2,                   // target: unknown MAC
    };
    const std::vector<uint8_t> reply = {
        0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,                  // destination: the requester
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01,                  // source: the port
        0x08, 0x06,                                          // ARP
        0x00, 0x01, 0x08, 0x00, 6, 4,                        // Ethernet, IPv4, lengths
        0x00, 0x02,                                          // reply
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 192, 168, 10, 1, // sender: the port
        0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 192, 168, 10, 2, // target: the requester
    };
    ASSERT_EQ(request.size(), ARP_FRAME_SIZE);

    std::vector<uint8_t> buf = canary(ARP_FRAME_SIZE + 4);
    EXPECT_EQ(ARP_FRAME_SIZE, write_arp_request(buf.data(), buf.size(), PORT_MAC, PORT_IP, PEER_IP));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ARP_FRAME_SIZE), request);
    EXPECT_TRUE(untouched(buf, ARP_FRAME_SIZE)) << "request written past its 42 bytes";

    // A probe is the same request sent to the MAC the port holds only.
    const struct rte_ether_addr held = {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
    std::vector<uint8_t> probe       = request;
    std::memcpy(probe.data(), held.addr_bytes, RTE_ETHER_ADDR_LEN);
    buf = canary(ARP_FRAME_SIZE + 4);
    EXPECT_EQ(ARP_FRAME_SIZE, write_arp_request(buf.data(), buf.size(), PORT_MAC, PORT_IP, PEER_IP, &held));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ARP_FRAME_SIZE), probe);

    buf = canary(ARP_FRAME_SIZE + 4);
    EXPECT_EQ(
        ARP_FRAME_SIZE, write_arp_reply(buf.data(), buf.size(), request_from_peer(), PORT_MAC, PORT_IP));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ARP_FRAME_SIZE), reply);
    EXPECT_TRUE(untouched(buf, ARP_FRAME_SIZE)) << "reply written past its 42 bytes";
}

// The reply may be written over the request it answers.
TEST(wire, arp_reply_over_its_request)
{
    std::vector<uint8_t> expected = canary(ARP_FRAME_SIZE);
    ASSERT_EQ(ARP_FRAME_SIZE,
        write_arp_reply(expected.data(), expected.size(), request_from_peer(), PORT_MAC, PORT_IP));

    std::vector<uint8_t> frame(ARP_FRAME_SIZE, 0);
    const struct rte_arp_hdr req = request_from_peer();
    std::memcpy(frame.data() + ETHER_HDR_LEN, &req, sizeof(req));
    const auto* in_place = reinterpret_cast<const struct rte_arp_hdr*>(frame.data() + ETHER_HDR_LEN);
    ASSERT_EQ(ARP_FRAME_SIZE, write_arp_reply(frame.data(), frame.size(), *in_place, PORT_MAC, PORT_IP));
    EXPECT_EQ(frame, expected);
}

TEST(wire, writers_refuse_too_little_room_and_write_nothing)
{
    const struct rte_arp_hdr req = request_from_peer();
    udp_endpoints ep             = {};
    for (size_t room : {size_t(0), size_t(1), ARP_FRAME_SIZE - 1}) {
        std::vector<uint8_t> buf = canary(64);
        EXPECT_EQ(0u, write_arp_request(buf.data(), room, PORT_MAC, PORT_IP, PEER_IP)) << room;
        EXPECT_EQ(0u, write_arp_reply(buf.data(), room, req, PORT_MAC, PORT_IP)) << room;
        EXPECT_EQ(0u, write_udp_headers(buf.data(), room, ep, 0)) << room;
        EXPECT_TRUE(untouched(buf, 0)) << room;
    }
    std::vector<uint8_t> buf = canary(64);
    EXPECT_EQ(0u, write_udp_headers(buf.data(), 42 + 9, ep, 10)) << "payload beyond the room";
    EXPECT_EQ(51u, write_udp_headers(buf.data(), 42 + 9, ep, 9));
    // No IPv4 total length holds more, whatever the room.
    std::vector<uint8_t> big = canary(70000);
    EXPECT_EQ(0u, write_udp_headers(big.data(), big.size(), ep, MAX_UDP_PAYLOAD + 1));
    EXPECT_TRUE(untouched(big, 0));
    EXPECT_EQ(65535u + 14, write_udp_headers(big.data(), big.size(), ep, MAX_UDP_PAYLOAD));
    EXPECT_EQ(0u, write_arp_request(nullptr, 100, PORT_MAC, PORT_IP, PEER_IP));
}

// The port's UDP port 65535 to the peer's 49600.
static udp_endpoints port_to_peer()
{
    udp_endpoints ep;
    ep.src_mac  = PORT_MAC;
    ep.dst_mac  = PEER_MAC;
    ep.src_ipv4 = PORT_IP;
    ep.dst_ipv4 = PEER_IP;
    ep.src_port = rte_cpu_to_be_16(65535);
    ep.dst_port = rte_cpu_to_be_16(49600);
    return ep;
}

TEST(wire, udp_headers_per_table)
{
    udp_endpoints ep = port_to_peer();
    for (const size_t payload : {size_t(0), size_t(1), size_t(1458)}) {
        // In a packet buffer with the standard headroom, payload already in place.
        constexpr uint16_t HEADROOM = 128;
        std::vector<uint8_t> bytes  = canary(HEADROOM + 42 + 1458);
        struct rte_mbuf m;
        std::memset(&m, 0, sizeof(m));
        m.buf_addr = bytes.data();
        m.buf_len  = static_cast<uint16_t>(bytes.size());
        m.data_off = HEADROOM;
        m.ol_flags = RTE_MBUF_F_RX_IP_CKSUM_GOOD; // left over from an earlier use
        ASSERT_TRUE(write_udp_headers(&m, ep, payload));

        const uint16_t ip_len               = uint16_t(payload + 28);
        const uint16_t udp_len              = uint16_t(payload + 8);
        const std::vector<uint8_t> expected = {
            0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,             // destination MAC
            0x02, 0x00, 0x00, 0x00, 0x00, 0x01,             // source MAC
            0x08, 0x00,                                     // IPv4
            0x45, 0x00,                                     // version/IHL, TOS
            uint8_t(ip_len >> 8), uint8_t(ip_len & 0xff),   // total length
            0x00, 0x00, 0x40, 0x00,                         // id, DF
            64, 17, 0x00, 0x00,                             // TTL, UDP, checksum 0
            192, 168, 10, 1, 192, 168, 10, 2,               // addresses
            0xff, 0xff, 0xc1, 0xc0,                         // ports
            uint8_t(udp_len >> 8), uint8_t(udp_len & 0xff), // UDP length
            0x00, 0x00,                                     // no UDP checksum
        };
        const uint8_t* frame = bytes.data() + HEADROOM;
        EXPECT_EQ(std::vector<uint8_t>(frame, frame + expected.size()), expected) << payload;
        EXPECT_TRUE(untouched(bytes, HEADROOM + 42)) << "payload overwritten";
        EXPECT_EQ(m.ol_flags, RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM);
        EXPECT_EQ(m.l2_len, 14u);
        EXPECT_EQ(m.l3_len, 20u);
        EXPECT_EQ(m.l4_len, 8u);
        EXPECT_EQ(m.pkt_len, payload + 42);
        EXPECT_EQ(m.data_len, payload + 42);

        // One byte more than the buffer holds: refused, buffer untouched.
        m.data_off = static_cast<uint16_t>(bytes.size() - 42 - payload + 1);
        m.data_len = 7;
        EXPECT_FALSE(write_udp_headers(&m, ep, payload)) << payload;
        EXPECT_EQ(m.data_len, 7u);
    }
}

// The software IPv4 header checksum of a port without the offload: what
// DPDK's own function gives, over a burst, only for frames that ask for it.
TEST(wire, software_ipv4_checksum_over_a_burst)
{
    udp_endpoints ep            = port_to_peer();
    constexpr uint16_t HEADROOM = 128;
    constexpr size_t FRAMES     = 4;
    std::vector<std::vector<uint8_t>> bytes(FRAMES, canary(HEADROOM + 42 + 8000));
    struct rte_mbuf m[FRAMES];
    struct rte_mbuf* burst[FRAMES];
    const size_t payloads[FRAMES] = {0, 1, 1458, 8000};
    for (size_t i = 0; i < FRAMES; ++i) {
        std::memset(&m[i], 0, sizeof(m[i]));
        m[i].buf_addr = bytes[i].data();
        m[i].buf_len  = static_cast<uint16_t>(bytes[i].size());
        m[i].data_off = HEADROOM;
        ep.dst_ipv4   = PEER_IP + static_cast<uint32_t>(i << 24); // another sum for each
        ASSERT_TRUE(write_udp_headers(&m[i], ep, payloads[i]));
        burst[i] = &m[i];
    }
    // An ARP frame (no checksum asked for) in the burst stays as it is.
    ASSERT_EQ(write_arp_request(bytes[1].data() + HEADROOM, 42, PORT_MAC, PORT_IP, PEER_IP), 42u);
    m[1].ol_flags                         = 0;
    const std::vector<uint8_t> arp_before = bytes[1];

    write_ipv4_cksums(burst, FRAMES);
    for (size_t i = 0; i < FRAMES; ++i) {
        if (i == 1) {
            EXPECT_EQ(bytes[1], arp_before) << "a frame without the request was changed";
            continue;
        }
        auto* ip               = reinterpret_cast<struct rte_ipv4_hdr*>(bytes[i].data() + HEADROOM + 14);
        const uint16_t written = ip->hdr_checksum;
        ip->hdr_checksum       = 0;
        EXPECT_EQ(written, rte_ipv4_cksum(ip)) << "frame " << i;
        ip->hdr_checksum = written;
        EXPECT_EQ(0u, ipv4_hdr_cksum(ip, 20)) << "a right header sums to 0";
        EXPECT_EQ(m[i].ol_flags, RTE_MBUF_F_TX_IPV4) << "the NIC is no longer asked";
    }
    // At an odd address the sum is the same.
    std::vector<uint8_t> odd(21);
    std::memcpy(odd.data() + 1, bytes[0].data() + HEADROOM + 14, 20);
    EXPECT_EQ(0u, ipv4_hdr_cksum(odd.data() + 1, 20));
}

}} // namespace ixo::test
