#include "transport/bringup/dpdk_port.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <rte_dev.h>
#include <rte_byteorder.h>
#include <rte_ethdev.h>
#include <algorithm>
#include <cstring>
#include <string>

namespace ixo { namespace test {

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
    // A user's setting: a value error naming the key, the text and the form
    // expected, never an internal assertion, a silent 255.255.255.255 or an
    // undefined shift.
    struct
    {
        const char* text;
        // Only the middle of the message; the check below adds the quoted text before it and the
        // expected form after it.
        const char* what;
    } cases[] = {
        {"192.168.10.1", "has no prefix length"},
        {"", "has no prefix length"},
        {"192.168.10.1/24/8", "has more than one '/'"},
        {"192.168.10.1//24", "has more than one '/'"},
        {"abc/24", "has no valid IPv4 address"},
        {"192.168.10/24", "has no valid IPv4 address"},
        {"192.168.10.256/24", "has no valid IPv4 address"},
        {"/24", "has no valid IPv4 address"},
        {"192.168.10.1/0", "has an invalid prefix length"},
        {"192.168.10.1/33", "has an invalid prefix length"},
        {"192.168.10.1/-8", "has an invalid prefix length"},
        {"192.168.10.1/", "has an invalid prefix length"},
        {"192.168.10.1/24x", "has an invalid prefix length"},
        {"192.168.10.1/ 24", "has an invalid prefix length"},
    };
    for (const auto& c : cases) {
        // Sentinels: both must still be 1 after the throw, which shows that a refused text writes
        // neither output.
        uint32_t addr = 1, mask = 1;
        try {
            separate_rte_ipv4_addr(c.text, addr, mask);
            ADD_FAILURE() << '"' << c.text << "\": no error";
        } catch (const ixo::value_error& e) {
            EXPECT_EQ(std::string(e.what()),
                std::string("DPDK: dpdk_ipv4 \"") + c.text + "\" " + c.what
                    + ": expected an IPv4 address and prefix length, a.b.c.d/n (n in 1..32)");
        }
        EXPECT_EQ(addr, 1u) << c.text;
        EXPECT_EQ(mask, 1u) << c.text;
    }
}

TEST(port_addr, mac_text_is_lower_case_hex)
{
    // Bytes below 0x10 show that each keeps its leading zero: 0x0A prints as "0a".
    const struct rte_ether_addr mac = {{0x00, 0x0A, 0xFF, 0x10, 0x01, 0x2B}};
    EXPECT_EQ(eth_addr_to_string(mac), "00:0a:ff:10:01:2b");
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
    } catch (const ixo::value_error& e) {
        EXPECT_NE(
            std::string(e.what()).find("dpdk_ipv4 \"192.168.1.1\" has no prefix length"), std::string::npos)
            << e.what();
    }
    try {
        dpdk_port::make(port_id, 1500, 1, 512, nullptr, nullptr, "192.168.1.1/24");
        ADD_FAILURE() << "no error";
    } catch (const ixo::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DPDK: Missing required RX offloads");
    }
    EXPECT_EQ(rte_eal_hotplug_remove("vdev", name), 0);
}

// af_packet's ring slots against what a veth carried through them (the
// platform's measurements: framesz=8192 carries UDP payloads of 8118 bytes
// out and 8084 in), and the framesz device argument read among others.
TEST(port_addr, af_packet_ring_frames)
{
    struct ring_case
    {
        const char* args;
        size_t framesz;
        size_t payload_out; // frame less 42 header bytes
        size_t payload_in;
        size_t rx_room;
        size_t mtu; // both ways
    };
    const ring_case cases[] = {
        {"iface=veth0,framesz=8192,blocksz=8192,framecnt=512", 8192, 8118, 8084, 8288, 8112},
        {"framesz=9216,blocksz=36864", 9216, 9142, 9108, 9312, 9136},
        {"iface=veth0", 2048, 1974, 1940, 2144, 1968}, // the driver's default
        {nullptr, 2048, 1974, 1940, 2144, 1968}, {"iface=veth0,framesz=x", 2048, 1974, 1940, 2144, 1968},
        {"framesz=80", 80, 6, 0, 176, 0}, // no Ethernet header fits a received slot
    };
    for (const ring_case& c : cases) {
        SCOPED_TRACE(c.args ? c.args : "(none)");
        const af_packet_ring ring = af_packet_ring::of_devargs(c.args);
        EXPECT_EQ(ring.framesz, c.framesz);
        EXPECT_EQ(ring.tx_frame() - 42, c.payload_out);
        EXPECT_EQ(std::max<size_t>(ring.rx_frame(), 42) - 42, c.payload_in);
        EXPECT_EQ(ring.rx_room(), c.rx_room);
        EXPECT_EQ(ring.mtu(), c.mtu);
    }
    // The recipe for an MTU: slots in whole KiB that carry it, blocks of
    // whole slots and pages.
    EXPECT_EQ(af_packet_ring::framesz_for(9000), 9216u);
    EXPECT_EQ(af_packet_ring::blocksz_for(9216), 36864u);
    EXPECT_EQ(af_packet_ring::framesz_for(9136), 9216u);
    EXPECT_EQ(af_packet_ring::framesz_for(9137), 10240u);
    EXPECT_EQ(af_packet_ring::framesz_for(1500), 2048u);
    EXPECT_EQ(af_packet_ring::blocksz_for(2048), 4096u);
    EXPECT_TRUE(af_packet_ring::block_fits(36864, 9216));
    EXPECT_FALSE(af_packet_ring::block_fits(9216, 9216));  // not whole pages
    EXPECT_FALSE(af_packet_ring::block_fits(12288, 8192)); // not whole slots
    EXPECT_FALSE(af_packet_ring::block_fits(4096, 0));

    // The smallest of dpdk_mtu, the slots and the interface bounds the port.
    struct bound_case
    {
        size_t requested, framesz;
        uint32_t iface_mtu;
        size_t mtu;
        kernel_mtu_bound bound;
    };
    const bound_case bounds[] = {
        {9000, 9216, 9000, 9000, kernel_mtu_bound::requested},
        {9000, 8192, 9000, 8112, kernel_mtu_bound::ring}, {9000, 9216, 8500, 8500, kernel_mtu_bound::iface},
        {9000, 8192, 1500, 1500, kernel_mtu_bound::iface},
        {9000, 8192, 8112, 8112, kernel_mtu_bound::ring}, // equal: the ring
    };
    for (const bound_case& b : bounds) {
        SCOPED_TRACE(std::to_string(b.requested) + " " + std::to_string(b.framesz) + " "
            + std::to_string(b.iface_mtu));
        af_packet_ring ring;
        ring.framesz           = b.framesz;
        kernel_mtu_bound bound = kernel_mtu_bound::requested;
        EXPECT_EQ(kernel_backed_mtu(b.requested, ring, b.iface_mtu, bound), b.mtu);
        EXPECT_EQ(bound, b.bound);
    }
    EXPECT_TRUE(is_kernel_backed("net_af_packet"));
    EXPECT_FALSE(is_kernel_backed("net_tap"));
    EXPECT_FALSE(is_kernel_backed(nullptr));
}

}} // namespace ixo::test
