#include "transport/ixo-dpdk/dpdk_port.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <rte_dev.h>
#include <rte_byteorder.h>
#include <rte_ethdev.h>
#include <cstring>
#include <string>

using namespace ixo::transport::dpdk;

namespace {

uint32_t ipv4_of(const char* text)
{
    return inet_addr(text);
}

} // namespace

TEST(port_addr, address_and_netmask)
{
    struct good_case
    {
        const char* text;
        const char* addr;
        const char* mask;
    };
    const good_case cases[] = {
        {"192.168.10.1/24", "192.168.10.1", "255.255.255.0"},
        {"192.168.20.7/32", "192.168.20.7", "255.255.255.255"},
        {"10.1.2.3/8", "10.1.2.3", "255.0.0.0"},
        {"172.16.5.4/20", "172.16.5.4", "255.255.240.0"},
        {"1.2.3.4/1", "1.2.3.4", "128.0.0.0"},
    };
    for (const good_case& c : cases) {
        uint32_t addr = 0, mask = 0;
        separate_rte_ipv4_addr(c.text, addr, mask);
        EXPECT_EQ(addr, ipv4_of(c.addr)) << c.text;
        EXPECT_EQ(mask, ipv4_of(c.mask)) << c.text;
    }
}

TEST(port_addr, malformed_address_texts_are_refused)
{
    // Not exactly one '/': the assertion on the split.
    for (const char* text : {"192.168.10.1", "192.168.10.1/24/8", "", "192.168.10.1//24"}) {
        uint32_t addr = 1, mask = 1;
        try {
            separate_rte_ipv4_addr(text, addr, mask);
            ADD_FAILURE() << '"' << text << "\": no error";
        } catch (const ixo::assertion_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("result.size() == 2\n  in separate_rte_ipv4_addr\n", 0), 0u)
                << what;
        }
    }
    // An address or prefix length that means nothing: a value error naming
    // the text, never a silent 255.255.255.255 or an undefined shift.
    for (const char* text : {"192.168.10.1/0", "192.168.10.1/33", "192.168.10.1/-8",
             "192.168.10.1/", "192.168.10.1/24x", "192.168.10.1/ 24", "abc/24",
             "192.168.10/24", "192.168.10.256/24", "/24"}) {
        uint32_t addr = 1, mask = 1;
        try {
            separate_rte_ipv4_addr(text, addr, mask);
            ADD_FAILURE() << '"' << text << "\": no error";
        } catch (const ixo::value_error& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

TEST(port_addr, mac_text_is_lower_case_hex)
{
    const struct rte_ether_addr mac = {{0x00, 0x0A, 0xFF, 0x10, 0x01, 0x2B}};
    EXPECT_EQ(eth_addr_to_string(mac), "00:0a:ff:10:01:2b");
}

TEST(port_addr, arp_reply_frame)
{
    const struct rte_ether_addr port_mac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
    const uint32_t port_ip               = ipv4_of("192.168.10.1");

    // A request from 192.168.10.2 (aa:bb:cc:dd:ee:ff) for the port's address.
    struct rte_arp_hdr req;
    std::memset(&req, 0, sizeof(req));
    req.arp_hardware = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    req.arp_protocol = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    req.arp_hlen     = 6;
    req.arp_plen     = 4;
    req.arp_opcode   = rte_cpu_to_be_16(RTE_ARP_OP_REQUEST);
    req.arp_data.arp_sha = {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
    req.arp_data.arp_sip = ipv4_of("192.168.10.2");
    req.arp_data.arp_tip = port_ip;

    uint8_t frame[ARP_FRAME_SIZE + 4];
    std::memset(frame, 0x5a, sizeof(frame));
    write_arp_reply(frame, port_mac, port_ip, req);

    const uint8_t expected[ARP_FRAME_SIZE] = {
        0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, // destination: the requester
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01, // source: the port
        0x08, 0x06,                         // ARP
        0x00, 0x01, 0x08, 0x00, 6, 4,       // Ethernet, IPv4, lengths
        0x00, 0x02,                         // reply
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 192, 168, 10, 1, // sender: the port
        0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 192, 168, 10, 2, // target: the requester
    };
    ASSERT_EQ(ARP_FRAME_SIZE, 42u);
    for (size_t i = 0; i < ARP_FRAME_SIZE; ++i)
        EXPECT_EQ(frame[i], expected[i]) << "byte " << i;
    for (size_t i = ARP_FRAME_SIZE; i < sizeof(frame); ++i)
        EXPECT_EQ(frame[i], 0x5a) << "written past the frame at " << i;
}

// A device without IPv4 checksum offloads (the null PMD) is refused; an
// address text is checked before any device call.
TEST(port_addr, port_bring_up_refusals)
{
    const char* name = "net_null_h2port";
    ASSERT_EQ(rte_eal_hotplug_add("vdev", name, ""), 0);
    uint16_t port_id = RTE_MAX_ETHPORTS;
    ASSERT_EQ(rte_eth_dev_get_port_by_name(name, &port_id), 0);

    try {
        dpdk_port::make(port_id, 1500, 1, 512, nullptr, nullptr, "192.168.1.1");
        ADD_FAILURE() << "no error";
    } catch (const ixo::assertion_error&) {
    }
    try {
        dpdk_port::make(port_id, 1500, 1, 512, nullptr, nullptr, "192.168.1.1/24");
        ADD_FAILURE() << "no error";
    } catch (const ixo::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DPDK: Missing required RX offloads");
    }
    EXPECT_EQ(rte_eal_hotplug_remove("vdev", name), 0);
}
