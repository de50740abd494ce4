// Classification of received frames from their bytes: lengths, checksum
// states, destinations, IPv4 version, header and total length, fragments,
// UDP lengths; and of packet buffers, which are cut to the datagram.
#include "transport/wire/rx_classify.hpp"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf_core.h>
#include <rte_udp.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport::dpdk;

namespace {

uint32_t ipv4_of(const char* text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

const uint32_t PORT_IP               = ipv4_of("192.168.10.1");
const uint32_t PORT_MASK             = ipv4_of("255.255.255.0");
const struct rte_ether_addr PORT_MAC = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
const rx_port_addr PORT              = {PORT_IP, PORT_MASK, PORT_MAC};
const uint16_t LOCAL_UDP             = rte_cpu_to_be_16(49152);

// What a frame is made of; the defaults give a sound datagram to the port.
struct frame_shape
{
    struct rte_ether_addr dst_mac = PORT_MAC;
    uint16_t ether_type           = RTE_ETHER_TYPE_IPV4;
    uint8_t version_ihl           = 0x45;
    uint16_t frag                 = 0x4000; // DF only
    uint8_t proto                 = IPPROTO_UDP;
    uint32_t dst                  = PORT_IP;
    size_t payload                = 10;
    int udp_len                   = -1; // -1: 8 + payload
    int total_len                 = -1; // -1: 28 + payload
    uint16_t udp_cksum            = 0;  // none
    size_t pad                    = 0;  // bytes after the datagram (Ethernet padding)
};

// The default shape changed by edit.
frame_shape with(void (*edit)(frame_shape&))
{
    frame_shape s;
    edit(s);
    return s;
}

std::vector<uint8_t> make_frame(const frame_shape& s)
{
    std::vector<uint8_t> f(ETHER_HDR_LEN + IPV4_HDR_LEN + UDP_HDR_LEN + s.payload + s.pad, 0);
    struct rte_ether_hdr eth = {};
    eth.dst_addr             = s.dst_mac;
    eth.ether_type           = rte_cpu_to_be_16(s.ether_type);
    std::memcpy(f.data(), &eth, sizeof(eth));
    struct rte_ipv4_hdr iph = {};
    iph.version_ihl         = s.version_ihl;
    iph.total_length        = rte_cpu_to_be_16(static_cast<uint16_t>(
        s.total_len < 0 ? IPV4_HDR_LEN + UDP_HDR_LEN + s.payload : size_t(s.total_len)));
    iph.fragment_offset     = rte_cpu_to_be_16(s.frag);
    iph.next_proto_id       = s.proto;
    iph.src_addr            = ipv4_of("192.168.10.2");
    iph.dst_addr            = s.dst;
    std::memcpy(f.data() + ETHER_HDR_LEN, &iph, sizeof(iph));
    struct rte_udp_hdr udp = {};
    udp.src_port           = rte_cpu_to_be_16(49600);
    udp.dst_port           = LOCAL_UDP;
    udp.dgram_len =
        rte_cpu_to_be_16(static_cast<uint16_t>(s.udp_len < 0 ? UDP_HDR_LEN + s.payload : size_t(s.udp_len)));
    udp.dgram_cksum = s.udp_cksum;
    std::memcpy(f.data() + ETHER_HDR_LEN + IPV4_HDR_LEN, &udp, sizeof(udp));
    for (size_t i = 0; i < s.payload; ++i)
        f[ETHER_HDR_LEN + IPV4_HDR_LEN + UDP_HDR_LEN + i] = static_cast<uint8_t>(i + 1);
    return f;
}

// An ARP frame cut to len bytes.
std::vector<uint8_t> make_arp(size_t len)
{
    std::vector<uint8_t> f(60, 0);
    std::memset(f.data(), 0xff, 6); // broadcast
    f[12] = 0x08;
    f[13] = 0x06;
    f.resize(len);
    return f;
}

// Classifies a heap copy of exactly len bytes, so that a sanitized build
// catches any read past the frame.
rx_verdict classify_exact(const std::vector<uint8_t>& frame, size_t len, uint64_t ol_flags = 0)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len > 0 ? len : 1]);
    std::memcpy(copy.get(), frame.data(), len);
    return rx_classify(copy.get(), len, PORT, ol_flags);
}

rx_verdict classify(const std::vector<uint8_t>& frame, uint64_t ol_flags = 0)
{
    return classify_exact(frame, frame.size(), ol_flags);
}

// The NIC's flags for a sound frame, as the tap reports them.
constexpr uint64_t CKSUMS_GOOD = RTE_MBUF_F_RX_IP_CKSUM_GOOD | RTE_MBUF_F_RX_L4_CKSUM_GOOD;

} // namespace

TEST(rx_classify, sound_datagram_gives_payload_and_flow_key)
{
    frame_shape s;
    s.payload    = 100;
    const auto v = classify(make_frame(s), CKSUMS_GOOD);
    ASSERT_EQ(rx_kind::udp, v.kind);
    EXPECT_EQ(rx_drop::none, v.reason);
    EXPECT_EQ(42u, v.payload_offset);
    EXPECT_EQ(100u, v.payload_len);
    const flow_key expected = make_flow_key(PORT_IP, LOCAL_UDP);
    EXPECT_EQ(0, std::memcmp(&expected, &v.key, sizeof(flow_key)));
    EXPECT_EQ(0u, v.key.reserved0);
    EXPECT_EQ(0u, v.key.reserved1);
}

TEST(rx_classify, ethernet_padding_is_not_payload)
{
    // A 1-byte datagram arrives padded to the 60-byte Ethernet minimum: the
    // IPv4 total length ends the datagram, the UDP length its payload.
    frame_shape s;
    s.payload    = 1;
    s.pad        = 17;
    const auto v = classify(make_frame(s));
    ASSERT_EQ(rx_kind::udp, v.kind);
    EXPECT_EQ(1u, v.payload_len);
    // An IPv4 datagram longer than its UDP datagram: still the UDP length.
    s.total_len       = 20 + 8 + 1 + 17;
    const auto longer = classify(make_frame(s));
    ASSERT_EQ(rx_kind::udp, longer.kind);
    EXPECT_EQ(1u, longer.payload_len);
}

TEST(rx_classify, destinations)
{
    const struct rte_ether_addr broadcast = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
    const struct rte_ether_addr other_mac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}};
    const struct rte_ether_addr multicast = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
    const rx_port_addr host32             = {PORT_IP, ipv4_of("255.255.255.255"), PORT_MAC};
    struct
    {
        const char* dst;
        struct rte_ether_addr mac;
        rx_port_addr port;
        rx_drop reason; // none: delivered
    } cases[] = {
        {"192.168.10.1", PORT_MAC, PORT, rx_drop::none},    // the port
        {"192.168.10.1", broadcast, PORT, rx_drop::none},   // to the port, Ethernet broadcast
        {"192.168.10.255", broadcast, PORT, rx_drop::none}, // subnet broadcast
        {"192.168.10.255", PORT_MAC, PORT, rx_drop::none},
        {"255.255.255.255", broadcast, PORT, rx_drop::none},   // limited broadcast, as the kernel
        {"192.168.10.7", PORT_MAC, PORT, rx_drop::not_for_us}, // another host
        {"10.0.0.255", broadcast, PORT, rx_drop::not_for_us},  // another network's host part
        {"192.168.11.255", PORT_MAC, PORT, rx_drop::not_for_us},
        {"192.168.10.7", PORT_MAC, host32, rx_drop::not_for_us}, // a /32 port has no subnet
        {"192.168.10.1", other_mac, PORT, rx_drop::foreign_mac}, // another host's frame
        {"192.168.10.255", other_mac, PORT, rx_drop::foreign_mac},
        {"192.168.10.1", multicast, PORT, rx_drop::foreign_mac}, // no group is joined
    };
    for (const auto& c : cases) {
        frame_shape s;
        s.dst                  = ipv4_of(c.dst);
        s.dst_mac              = c.mac;
        const auto f           = make_frame(s);
        const auto v           = rx_classify(f.data(), f.size(), c.port);
        const std::string what = std::string(c.dst) + " to " + std::to_string(c.mac.addr_bytes[0]) + "..."
            + std::to_string(c.mac.addr_bytes[5]);
        EXPECT_EQ(c.reason, v.reason) << what;
        EXPECT_EQ(c.reason == rx_drop::none ? rx_kind::udp : rx_kind::drop, v.kind) << what;
        if (v.kind == rx_kind::udp) {
            // Broadcasts are looked up under the port's own address.
            EXPECT_EQ(PORT_IP, v.key.ipv4) << what;
        }
    }
    // The destination MAC is checked before anything else: an ARP frame or
    // a runt IPv4 header to another host's MAC is that host's.
    std::vector<uint8_t> arp = make_arp(42);
    std::memcpy(arp.data(), &other_mac, sizeof(other_mac));
    EXPECT_EQ(rx_drop::foreign_mac, classify(arp).reason);
    frame_shape runt;
    runt.dst_mac = other_mac;
    EXPECT_EQ(rx_drop::foreign_mac, classify_exact(make_frame(runt), 20).reason);
}

TEST(rx_classify, frames_that_are_dropped)
{
    struct
    {
        const char* what;
        frame_shape shape;
        rx_drop reason;
    } cases[] = {
        {"VLAN tag", with([](frame_shape& s) { s.ether_type = RTE_ETHER_TYPE_VLAN; }), rx_drop::not_ip},
        {"IPv6", with([](frame_shape& s) { s.ether_type = RTE_ETHER_TYPE_IPV6; }), rx_drop::not_ip},
        {"ICMP", with([](frame_shape& s) { s.proto = IPPROTO_ICMP; }), rx_drop::not_udp},
        {"TCP", with([](frame_shape& s) { s.proto = IPPROTO_TCP; }), rx_drop::not_udp},
        {"IHL 6 (options)", with([](frame_shape& s) { s.version_ihl = 0x46; }), rx_drop::ip_opts_frag},
        // Shorter than the fixed header: malformed, not options.
        {"IHL 4", with([](frame_shape& s) { s.version_ihl = 0x44; }), rx_drop::bad_ihl},
        {"IHL 0", with([](frame_shape& s) { s.version_ihl = 0x40; }), rx_drop::bad_ihl},
        {"IHL 1, a fragment", with([](frame_shape& s) {
             s.version_ihl = 0x41;
             s.frag        = 0x2000;
         }),
            rx_drop::bad_ihl},
        {"IHL 15", with([](frame_shape& s) {
             s.version_ihl = 0x4f;
             s.payload     = 40;
         }),
            rx_drop::ip_opts_frag},
        {"first fragment (MF)", with([](frame_shape& s) { s.frag = 0x2000; }), rx_drop::ip_opts_frag},
        {"later fragment", with([](frame_shape& s) { s.frag = 0x0001; }), rx_drop::ip_opts_frag},
        {"offset with DF set", with([](frame_shape& s) { s.frag = 0x40b9; }), rx_drop::ip_opts_frag},
        {"UDP length beyond frame", with([](frame_shape& s) {
             s.payload = 10;
             s.udp_len = 19;
         }),
            rx_drop::bad_udp_len},
        {"UDP length 65535", with([](frame_shape& s) { s.udp_len = 65535; }), rx_drop::bad_udp_len},
        // The padding must not be taken for the rest of the datagram.
        {"UDP length beyond IPv4 total length, into the padding", with([](frame_shape& s) {
             s.payload = 1;
             s.pad     = 17;
             s.udp_len = 8 + 1 + 17;
         }),
            rx_drop::bad_udp_len},
        {"IPv4 total length beyond frame", with([](frame_shape& s) { s.total_len = 20 + 8 + 10 + 1; }),
            rx_drop::bad_ip_len},
        {"IPv4 total length 65535", with([](frame_shape& s) { s.total_len = 65535; }), rx_drop::bad_ip_len},
        {"IPv4 total length below its header", with([](frame_shape& s) { s.total_len = 19; }),
            rx_drop::bad_ip_len},
        {"IPv4 total length 0", with([](frame_shape& s) { s.total_len = 0; }), rx_drop::bad_ip_len},
        {"IPv4 total length below its options", with([](frame_shape& s) {
             s.version_ihl = 0x4f;
             s.total_len   = 40;
         }),
            rx_drop::bad_ip_len},
        {"IPv4 datagram without room for the UDP header", with([](frame_shape& s) { s.total_len = 20 + 7; }),
            rx_drop::truncated},
        {"version 6 behind the IPv4 EtherType", with([](frame_shape& s) { s.version_ihl = 0x65; }),
            rx_drop::bad_ip_version},
        {"version 0", with([](frame_shape& s) { s.version_ihl = 0x05; }), rx_drop::bad_ip_version},
        {"version 15", with([](frame_shape& s) { s.version_ihl = 0xf5; }), rx_drop::bad_ip_version},
    };
    for (const auto& c : cases) {
        const auto v = classify(make_frame(c.shape));
        EXPECT_EQ(rx_kind::drop, v.kind) << c.what;
        EXPECT_EQ(c.reason, v.reason) << c.what;
    }
}

TEST(rx_classify, udp_length_below_header_is_dropped)
{
    // Lengths 0..7 would underflow the payload size.
    for (int len = 0; len < 8; ++len) {
        frame_shape s;
        s.udp_len    = len;
        const auto v = classify(make_frame(s));
        EXPECT_EQ(rx_kind::drop, v.kind) << len;
        EXPECT_EQ(rx_drop::bad_udp_len, v.reason) << len;
    }
    // Exactly the header: an empty datagram is sound.
    frame_shape s;
    s.payload    = 0;
    const auto v = classify(make_frame(s));
    ASSERT_EQ(rx_kind::udp, v.kind);
    EXPECT_EQ(0u, v.payload_len);
}

TEST(rx_classify, checksum_states)
{
    frame_shape with_cksum;
    with_cksum.udp_cksum    = 0x1234;
    const auto frame        = make_frame(with_cksum);
    const auto no_udp_cksum = make_frame(frame_shape());
    const uint64_t IP_GOOD  = RTE_MBUF_F_RX_IP_CKSUM_GOOD;
    struct
    {
        const char* what;
        const std::vector<uint8_t>& frame;
        uint64_t ol_flags;
        rx_drop reason; // none: delivered
    } cases[] = {
        {"all good", frame, CKSUMS_GOOD, rx_drop::none},
        // The tap leaves malformed headers "unknown": the other checks decide.
        {"both unknown", frame, 0, rx_drop::none},
        {"IP bad", frame, RTE_MBUF_F_RX_IP_CKSUM_BAD | RTE_MBUF_F_RX_L4_CKSUM_GOOD, rx_drop::bad_cksum},
        {"IP none", frame, RTE_MBUF_F_RX_IP_CKSUM_NONE, rx_drop::missing_cksum},
        {"UDP bad", frame, IP_GOOD | RTE_MBUF_F_RX_L4_CKSUM_BAD, rx_drop::bad_l4_cksum},
        {"UDP bad, IP unknown", frame, RTE_MBUF_F_RX_L4_CKSUM_BAD, rx_drop::bad_l4_cksum},
        // A zero UDP checksum means the sender computed none.
        {"UDP bad but absent", no_udp_cksum, IP_GOOD | RTE_MBUF_F_RX_L4_CKSUM_BAD, rx_drop::none},
        {"UDP none", frame, IP_GOOD | RTE_MBUF_F_RX_L4_CKSUM_NONE, rx_drop::none},
        {"UDP unknown", frame, IP_GOOD, rx_drop::none},
    };
    for (const auto& c : cases) {
        const auto v = classify(c.frame, c.ol_flags);
        EXPECT_EQ(c.reason, v.reason) << c.what;
        EXPECT_EQ(c.reason == rx_drop::none ? rx_kind::udp : rx_kind::drop, v.kind) << c.what;
    }
    // The IPv4 checksum state says nothing about ARP.
    EXPECT_EQ(rx_kind::arp, classify(make_arp(42), RTE_MBUF_F_RX_IP_CKSUM_BAD).kind);
}

// A port without checksum offload: an unknown IPv4 checksum state is
// settled by the header's own checksum; a NIC's verdict still stands, and
// UDP checksums are never checked.
TEST(rx_classify, software_ipv4_checksum_settles_unknown_state)
{
    // The frame with its IPv4 header checksum right, or spoiled.
    auto summed = [](frame_shape s, bool right) {
        std::vector<uint8_t> f = make_frame(s);
        auto* ip               = reinterpret_cast<struct rte_ipv4_hdr*>(f.data() + ETHER_HDR_LEN);
        ip->hdr_checksum       = 0;
        ip->hdr_checksum       = rte_ipv4_cksum(ip); // DPDK's own, as reference
        if (!right)
            ip->hdr_checksum ^= 0x0100;
        return f;
    };
    const frame_shape sound;
    const frame_shape bad_udp_cksum = with([](frame_shape& s) { s.udp_cksum = 0x1234; });
    const frame_shape options       = with([](frame_shape& s) {
        s.version_ihl = 0x46; // 24-byte header: the checksum covers all of it
        s.total_len   = 28 + 10;
    });
    struct
    {
        const char* what;
        std::vector<uint8_t> frame;
        uint64_t ol_flags;
        bool software;
        rx_drop reason;
    } cases[] = {
        {"right", summed(sound, true), 0, true, rx_drop::none},
        {"wrong", summed(sound, false), 0, true, rx_drop::bad_cksum},
        {"wrong, no software check", summed(sound, false), 0, false, rx_drop::none},
        {"wrong, the NIC says good", summed(sound, false), RTE_MBUF_F_RX_IP_CKSUM_GOOD, true, rx_drop::none},
        {"right, the NIC says bad", summed(sound, true), RTE_MBUF_F_RX_IP_CKSUM_BAD, true,
            rx_drop::bad_cksum},
        {"UDP checksum wrong, state unknown", summed(bad_udp_cksum, true), 0, true, rx_drop::none},
        {"options, right over 24 bytes", summed(options, true), 0, true, rx_drop::ip_opts_frag},
        {"options, wrong", summed(options, false), 0, true, rx_drop::bad_cksum},
    };
    for (const auto& c : cases) {
        const rx_verdict v = rx_classify(c.frame.data(), c.frame.size(), PORT, c.ol_flags, c.software);
        EXPECT_EQ(c.reason, v.reason) << c.what;
    }
    // A packet buffer takes the port's setting along.
    {
        std::vector<uint8_t> f = summed(sound, false);
        std::vector<uint8_t> bytes(128 + f.size());
        std::memcpy(bytes.data() + 128, f.data(), f.size());
        struct rte_mbuf m;
        std::memset(&m, 0, sizeof(m));
        m.buf_addr = bytes.data();
        m.buf_len  = static_cast<uint16_t>(bytes.size());
        m.data_off = 128;
        m.data_len = static_cast<uint16_t>(f.size());
        m.pkt_len  = m.data_len;
        m.nb_segs  = 1;
        EXPECT_EQ(rx_drop::bad_cksum, rx_classify(&m, PORT, true).reason);
        EXPECT_EQ(rx_drop::none, rx_classify(&m, PORT, false).reason);
    }
}

TEST(rx_classify, every_truncation_of_a_datagram_is_dropped_without_reading_past_it)
{
    frame_shape s;
    s.payload        = 18; // 60 bytes in all
    const auto frame = make_frame(s);
    for (size_t len = 0; len < frame.size(); ++len) {
        const auto v = classify_exact(frame, len);
        EXPECT_EQ(rx_kind::drop, v.kind) << len;
        // Up to the IPv4 header the headers are short; beyond it the IPv4
        // total length claims bytes the frame does not hold.
        EXPECT_EQ(len < 34 ? rx_drop::truncated : rx_drop::bad_ip_len, v.reason) << len;
    }
    EXPECT_EQ(rx_kind::udp, classify_exact(frame, frame.size()).kind);
}

TEST(rx_classify, short_non_udp_ipv4_is_dropped_as_truncated)
{
    // An IPv4 header that is not even complete is never read for its
    // destination or protocol.
    frame_shape s;
    s.proto          = IPPROTO_ICMP;
    s.total_len      = 20;
    const auto frame = make_frame(s);
    EXPECT_EQ(rx_drop::truncated, classify_exact(frame, 33).reason);
    EXPECT_EQ(rx_drop::not_udp, classify_exact(frame, 34).reason);
}

TEST(rx_classify, arp_needs_its_whole_header)
{
    for (size_t len : {0u, 12u, 13u, 14u, 41u})
        EXPECT_EQ(rx_drop::truncated, classify_exact(make_arp(len), len).reason) << len;
    EXPECT_EQ(rx_kind::arp, classify(make_arp(42)).kind);
    EXPECT_EQ(rx_kind::arp, classify(make_arp(60)).kind);
}

TEST(rx_classify, frame_at_an_odd_address)
{
    const auto frame = make_frame(frame_shape());
    std::vector<uint8_t> buf(frame.size() + 1);
    std::memcpy(buf.data() + 1, frame.data(), frame.size());
    const auto v = rx_classify(buf.data() + 1, frame.size(), PORT);
    ASSERT_EQ(rx_kind::udp, v.kind);
    EXPECT_EQ(10u, v.payload_len);
}

TEST(rx_classify, null_frame_is_dropped)
{
    EXPECT_EQ(rx_drop::truncated, rx_classify(nullptr, 0, PORT).reason);
}

namespace {

// A packet buffer around frame, as a receive queue fills one in; no pool,
// no EAL.
struct fake_mbuf
{
    explicit fake_mbuf(const std::vector<uint8_t>& frame, uint64_t ol_flags = CKSUMS_GOOD)
        : bytes(HEADROOM + frame.size() + 64, 0x77)
    {
        std::memcpy(bytes.data() + HEADROOM, frame.data(), frame.size());
        std::memset(&m, 0, sizeof(m));
        m.buf_addr = bytes.data();
        m.buf_len  = static_cast<uint16_t>(bytes.size());
        m.data_off = HEADROOM;
        m.data_len = static_cast<uint16_t>(frame.size());
        m.pkt_len  = static_cast<uint32_t>(frame.size());
        m.nb_segs  = 1;
        m.ol_flags = ol_flags;
    }
    static constexpr uint16_t HEADROOM = 128;
    std::vector<uint8_t> bytes;
    struct rte_mbuf m;
};

} // namespace

TEST(rx_classify, packet_buffer_is_cut_to_the_datagram)
{
    struct
    {
        const char* what;
        frame_shape shape;
        uint64_t ol_flags;
        rx_drop reason;
    } cases[] = {
        {"padded", with([](frame_shape& s) {
             s.payload = 1;
             s.pad     = 17;
         }),
            CKSUMS_GOOD, rx_drop::none},
        {"exact", frame_shape(), CKSUMS_GOOD, rx_drop::none},
        {"UDP checksum bad", with([](frame_shape& s) { s.udp_cksum = 1; }),
            RTE_MBUF_F_RX_IP_CKSUM_GOOD | RTE_MBUF_F_RX_L4_CKSUM_BAD, rx_drop::bad_l4_cksum},
        {"IP checksum bad", frame_shape(), RTE_MBUF_F_RX_IP_CKSUM_BAD, rx_drop::bad_cksum},
        {"another host", with([](frame_shape& s) { s.dst = ipv4_of("192.168.10.7"); }), CKSUMS_GOOD,
            rx_drop::not_for_us},
    };
    for (const auto& c : cases) {
        const auto frame = make_frame(c.shape);
        fake_mbuf fm(frame, c.ol_flags);
        const auto v = rx_classify(&fm.m, PORT);
        EXPECT_EQ(c.reason, v.reason) << c.what;
        if (v.kind == rx_kind::udp) {
            EXPECT_EQ(42 + c.shape.payload, fm.m.data_len) << c.what;
            EXPECT_EQ(42 + c.shape.payload, fm.m.pkt_len) << c.what;
            EXPECT_EQ(c.shape.payload, v.payload_len) << c.what;
        } else {
            // A dropped frame's buffer is left as it came.
            EXPECT_EQ(frame.size(), fm.m.data_len) << c.what;
        }
        EXPECT_EQ(0, std::memcmp(fm.bytes.data() + fake_mbuf::HEADROOM, frame.data(), frame.size()))
            << c.what << ": the frame's bytes were changed";
    }
    // Headers and payload are read from the first segment only.
    fake_mbuf chained(make_frame(frame_shape()));
    chained.m.nb_segs = 2;
    EXPECT_EQ(rx_drop::multi_seg, rx_classify(&chained.m, PORT).reason);
}

}} // namespace ixo::test
