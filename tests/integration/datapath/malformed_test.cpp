// Frames no UDP socket would send, injected on the kernel side of the port:
// each is dropped under its own counter, none reaches the client, and the
// worker goes on delivering sound datagrams. On a veth port (af_packet, no
// checksum offload) the IPv4 header checksum is checked in software, and a
// UDP checksum is never checked.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <net/ethernet.h>
#include <rte_arp.h>
#include <rte_ip.h>
#include <rte_udp.h>
#include <cstring>
#include <functional>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

using frame_t = std::vector<uint8_t>;

rte_ipv4_hdr* ip_of(frame_t& f)
{
    return reinterpret_cast<rte_ipv4_hdr*>(f.data() + sizeof(rte_ether_hdr));
}

rte_udp_hdr* udp_of(frame_t& f)
{
    return reinterpret_cast<rte_udp_hdr*>(f.data() + sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr));
}

void set_ether_type(frame_t& f, uint16_t type)
{
    reinterpret_cast<rte_ether_hdr*>(f.data())->ether_type = rte_cpu_to_be_16(type);
}

// The UDP checksum the sender computes (the NIC checks it on receive).
void set_udp_checksum(frame_t& f)
{
    udp_of(f)->dgram_cksum = 0;
    udp_of(f)->dgram_cksum = rte_ipv4_udptcp_cksum(ip_of(f), udp_of(f));
}

struct bad_frame
{
    const char* name;
    // Breaks a sound UDP frame (payload of 32 bytes) to the link's port.
    std::function<void(frame_t&)> spoil;
    uint64_t dpdk::io_counters::*counter;
    // Not on a veth port: a bad UDP checksum is dropped on the NIC's verdict
    // only (the transport never checks one itself), and af_packet has the
    // kernel reassemble fragments (PACKET_FANOUT_FLAG_DEFRAG), which holds a
    // lone fragment back from the port.
    bool tap_only = false;
};

const std::vector<bad_frame>& bad_frames()
{
    using c                                   = dpdk::io_counters;
    static const std::vector<bad_frame> cases = {
        {"Ethernet header only", [](frame_t& f) { f.resize(sizeof(rte_ether_hdr)); }, &c::drop_truncated},
        {"ARP cut short",
            [](frame_t& f) {
                set_ether_type(f, RTE_ETHER_TYPE_ARP);
                f.resize(sizeof(rte_ether_hdr) + 10);
            },
            &c::drop_truncated},
        {"IPv4 header cut short", [](frame_t& f) { f.resize(sizeof(rte_ether_hdr) + 12); },
            &c::drop_truncated},
        {"UDP header cut short",
            [](frame_t& f) {
                f.resize(sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr) + 4);
                ip_of(f)->total_length = rte_cpu_to_be_16(sizeof(rte_ipv4_hdr) + 4);
                fix_ipv4_checksum(f);
            },
            &c::drop_truncated},
        {"IPv4 options (header length 24)",
            [](frame_t& f) {
                // Four option bytes (NOPs) between the IPv4 and UDP headers.
                const size_t at = sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr);
                f.insert(f.begin() + static_cast<long>(at), 4, 0x01);
                ip_of(f)->version_ihl = 0x46;
                ip_of(f)->total_length =
                    rte_cpu_to_be_16(static_cast<uint16_t>(f.size() - sizeof(rte_ether_hdr)));
                fix_ipv4_checksum(f);
            },
            &c::drop_ip_opts_frag},
        {"first fragment (more fragments)",
            [](frame_t& f) {
                ip_of(f)->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_MF_FLAG);
                fix_ipv4_checksum(f);
            },
            &c::drop_ip_opts_frag, true},
        {"later fragment (offset 185)",
            [](frame_t& f) {
                ip_of(f)->fragment_offset = rte_cpu_to_be_16(185);
                fix_ipv4_checksum(f);
            },
            &c::drop_ip_opts_frag, true},
        {"UDP length below 8", [](frame_t& f) { udp_of(f)->dgram_len = rte_cpu_to_be_16(4); },
            &c::drop_bad_udp_len},
        {"UDP length beyond the frame",
            [](frame_t& f) { udp_of(f)->dgram_len = rte_cpu_to_be_16(8 + 32 + 100); }, &c::drop_bad_udp_len},
        {"UDP length beyond the IPv4 total length",
            [](frame_t& f) {
                // The IPv4 datagram ends 16 bytes into the payload; the rest
                // of the frame is no part of it.
                ip_of(f)->total_length = rte_cpu_to_be_16(sizeof(rte_ipv4_hdr) + sizeof(rte_udp_hdr) + 16);
                fix_ipv4_checksum(f);
            },
            &c::drop_bad_udp_len},
        {"IPv4 total length beyond the frame",
            [](frame_t& f) {
                ip_of(f)->total_length =
                    rte_cpu_to_be_16(static_cast<uint16_t>(f.size() - sizeof(rte_ether_hdr) + 1));
                fix_ipv4_checksum(f);
            },
            &c::drop_bad_ip_len},
        {"IPv4 total length below its header",
            [](frame_t& f) {
                ip_of(f)->total_length = rte_cpu_to_be_16(16);
                fix_ipv4_checksum(f);
            },
            &c::drop_bad_ip_len},
        {"IPv4 header length 16 (IHL 4)",
            [](frame_t& f) {
                ip_of(f)->version_ihl = 0x44;
                fix_ipv4_checksum(f);
            },
            &c::drop_bad_ihl},
        {"IPv4 EtherType, version 6",
            [](frame_t& f) {
                ip_of(f)->version_ihl = 0x65;
                fix_ipv4_checksum(f);
            },
            &c::drop_bad_ip_version},
        {"bad UDP checksum",
            [](frame_t& f) {
                set_udp_checksum(f);
                udp_of(f)->dgram_cksum ^= 0x0101;
            },
            &c::drop_bad_l4_cksum, true},
        {"bad IPv4 checksum", [](frame_t& f) { ip_of(f)->hdr_checksum ^= 0x5555; }, &c::drop_bad_cksum},
        {"another host of the subnet",
            [](frame_t& f) {
                ip_of(f)->dst_addr = rte_cpu_to_be_32(ipv4_of("192.168.10.7"));
                fix_ipv4_checksum(f);
            },
            &c::drop_not_for_us},
        {"another host's MAC",
            [](frame_t& f) {
                const rte_ether_addr other                           = {{0x02, 0x0c, 0x0d, 0x00, 0x00, 0x07}};
                reinterpret_cast<rte_ether_hdr*>(f.data())->dst_addr = other;
            },
            &c::drop_foreign_mac},
        {"multicast MAC",
            [](frame_t& f) {
                const rte_ether_addr group                           = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
                reinterpret_cast<rte_ether_hdr*>(f.data())->dst_addr = group;
            },
            &c::drop_foreign_mac},
        {"another network's broadcast",
            [](frame_t& f) {
                ip_of(f)->dst_addr = rte_cpu_to_be_32(ipv4_of("10.0.0.255"));
                fix_ipv4_checksum(f);
            },
            &c::drop_not_for_us},
        {"ICMP",
            [](frame_t& f) {
                ip_of(f)->next_proto_id = IPPROTO_ICMP;
                fix_ipv4_checksum(f);
            },
            &c::drop_not_udp},
        {"IPv6", [](frame_t& f) { set_ether_type(f, RTE_ETHER_TYPE_IPV6); }, &c::drop_not_ip},
        {"VLAN tag",
            [](frame_t& f) {
                const uint8_t tag[] = {0x00, 0x05, 0x08, 0x00}; // VLAN 5, then IPv4
                f.insert(f.begin() + 14, tag, tag + sizeof(tag));
                set_ether_type(f, RTE_ETHER_TYPE_VLAN);
            },
            &c::drop_not_ip},
    };
    return cases;
}

} // namespace

TEST(malformed, each_is_dropped_under_its_reason_and_none_delivered)
{
    test_link tl(32);
    recv_io_if::sptr client = make_counting_recv_client(tl, 32, nullptr);
    raw_link_socket raw(rig().kernel_ifname, ETH_P_ALL);
    frame_addrs addrs;
    addrs.src_mac              = rig().kernel_mac;
    addrs.dst_mac              = rig().port->mac_addr();
    addrs.src_ipv4             = ipv4_of(KERNEL_ADDR);
    addrs.dst_ipv4             = ipv4_of(PORT_ADDR);
    addrs.src_port             = tl.sock.port();
    addrs.dst_port             = tl.local_port();
    const unsigned pool_before = rx_pool_settled();
    const uint64_t delivered   = rig().io_srv->get_counters().rx_delivered;

    const bool on_tap = rig_port_kind() == port_kind::tap;
    EXPECT_EQ(rig().port->rx_cksum_in_software(), !on_tap) << "the tap has the offload, af_packet not";
    for (const bad_frame& bad : bad_frames()) {
        SCOPED_TRACE(bad.name);
        if (bad.tap_only && !on_tap)
            continue;
        frame_t frame = build_udp_frame(addrs, test_payload(0, 32));
        bad.spoil(frame);
        const uint64_t before = rig().io_srv->get_counters().*bad.counter;
        raw.send_frame(frame);
        EXPECT_TRUE(wait_until([&] { return rig().io_srv->get_counters().*bad.counter > before; }, 1000))
            << "not counted under its reason";
    }

    // A sound frame through the same socket is delivered, and it is the
    // first the client sees: none of the bad ones came through.
    const std::vector<uint8_t> control = test_payload(1, 32);
    raw.send_frame(build_udp_frame(addrs, control));
    frame_buff::uptr frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame) << "the worker stopped delivering";
    EXPECT_TRUE(same_bytes(*frame, control)) << "a malformed frame was delivered";
    client->release_recv_buff(std::move(frame));

    // Ethernet padding after a short datagram is not payload: the IPv4
    // total length ends the datagram, the UDP length its payload.
    const std::vector<uint8_t> tiny = test_payload(2, 4);
    frame_t padded                  = build_udp_frame(addrs, tiny);
    padded.resize(RTE_ETHER_MIN_LEN - RTE_ETHER_CRC_LEN, 0xee);
    raw.send_frame(padded);
    frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(same_bytes(*frame, tiny)) << "size " << frame->packet_size() << ", not 4";
    client->release_recv_buff(std::move(frame));

    // A UDP checksum that is present and right: delivered like none.
    const std::vector<uint8_t> summed = test_payload(3, 32);
    frame_t with_cksum                = build_udp_frame(addrs, summed);
    set_udp_checksum(with_cksum);
    raw.send_frame(with_cksum);
    frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame) << "a datagram with a sound UDP checksum was dropped";
    EXPECT_TRUE(same_bytes(*frame, summed));
    client->release_recv_buff(std::move(frame));

    // The limited broadcast 255.255.255.255 is delivered to the port's
    // link, as the kernel delivers it to a socket bound to the port.
    const std::vector<uint8_t> everyone = test_payload(4, 32);
    frame_addrs to_all                  = addrs;
    std::memset(&to_all.dst_mac, 0xff, sizeof(to_all.dst_mac));
    to_all.dst_ipv4 = ipv4_of("255.255.255.255");
    raw.send_frame(build_udp_frame(to_all, everyone));
    frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame) << "the limited broadcast was dropped";
    EXPECT_TRUE(same_bytes(*frame, everyone));
    client->release_recv_buff(std::move(frame));

    EXPECT_FALSE(client->get_recv_buff(50));
    EXPECT_EQ(rig().io_srv->get_counters().rx_delivered - delivered, 4u);
    EXPECT_EQ(rx_pool_settled(), pool_before) << "dropped frames were not released";
}

// An ARP frame whose sender hardware address is zero or multicast is no
// host's: it is ignored and counted, neither learned nor answered.
TEST(malformed, arp_from_zero_or_multicast_sender_is_ignored)
{
    raw_link_socket raw(rig().kernel_ifname, ETH_P_ALL);
    const struct rte_ether_addr zero      = {{0, 0, 0, 0, 0, 0}};
    const struct rte_ether_addr multicast = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
    const size_t entries                  = rig().port->arp_cache_entries();
    for (const struct rte_ether_addr& sender : {zero, multicast}) {
        frame_t frame(sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr), 0);
        auto* eth = reinterpret_cast<rte_ether_hdr*>(frame.data());
        std::memset(&eth->dst_addr, 0xff, RTE_ETHER_ADDR_LEN);
        eth->src_addr         = rig().kernel_mac;
        eth->ether_type       = rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP);
        auto* arp             = reinterpret_cast<rte_arp_hdr*>(frame.data() + sizeof(rte_ether_hdr));
        arp->arp_hardware     = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
        arp->arp_protocol     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
        arp->arp_hlen         = RTE_ETHER_ADDR_LEN;
        arp->arp_plen         = 4;
        arp->arp_opcode       = rte_cpu_to_be_16(RTE_ARP_OP_REQUEST);
        arp->arp_data.arp_sha = sender;
        arp->arp_data.arp_sip = ipv4_of("192.168.10.77");
        arp->arp_data.arp_tip = ipv4_of(PORT_ADDR);

        const dpdk::io_counters before = rig().io_srv->get_counters();
        raw.send_frame(frame);
        EXPECT_TRUE(wait_until(
            [&] { return rig().io_srv->get_counters().arp_bad_sender == before.arp_bad_sender + 1; }, 1000));
        const dpdk::io_counters after = rig().io_srv->get_counters();
        EXPECT_EQ(after.arp_replies, before.arp_replies) << "a request from a bad sender was answered";
    }
    EXPECT_EQ(rig().port->arp_cache_entries(), entries) << "a bad sender was learned";
}

}} // namespace ixo::test
