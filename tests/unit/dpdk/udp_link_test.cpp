// The UDP link's frames, header writing, receive list and argument checks,
// on packet buffers from test pools (no NIC port needed).
#include "transport/udp_dpdk_link.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <rte_byteorder.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <arpa/inet.h>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport;

namespace {

constexpr unsigned POOL_SIZE    = 63;
constexpr uint16_t ROOM         = 1500 + RTE_PKTMBUF_HEADROOM;
constexpr unsigned RX_PRIV_SIZE = 40; // as the context creates receive pools

class udp_link_pools : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        rx_pool = rte_pktmbuf_pool_create("h5_link_rx", POOL_SIZE, 0, RX_PRIV_SIZE, ROOM, SOCKET_ID_ANY);
        tx_pool = rte_pktmbuf_pool_create("h5_link_tx", POOL_SIZE, 0, 0, ROOM, SOCKET_ID_ANY);
        ASSERT_NE(rx_pool, nullptr);
        ASSERT_NE(tx_pool, nullptr);
    }
    static void TearDownTestSuite()
    {
        rte_mempool_free(rx_pool);
        rte_mempool_free(tx_pool);
    }
    void TearDown() override
    {
        // Every test gives back what it took.
        EXPECT_EQ(rte_mempool_avail_count(rx_pool), POOL_SIZE);
        EXPECT_EQ(rte_mempool_avail_count(tx_pool), POOL_SIZE);
    }

    // A received frame: Ethernet + IPv4 + UDP headers with the given UDP
    // length field, data_len bytes in the buffer.
    static rte_mbuf* received(uint16_t udp_len, uint16_t data_len)
    {
        rte_mbuf* m = rte_pktmbuf_alloc(rx_pool);
        char* p     = rte_pktmbuf_append(m, data_len);
        std::memset(p, 0xab, data_len);
        if (data_len >= 40) {
            const uint16_t be = rte_cpu_to_be_16(udp_len);
            std::memcpy(p + 38, &be, 2);
        }
        return m;
    }

    static rte_mempool* rx_pool;
    static rte_mempool* tx_pool;
};

rte_mempool* udp_link_pools::rx_pool = nullptr;
rte_mempool* udp_link_pools::tx_pool = nullptr;

} // namespace

// The frame sits right after the rte_mbuf header, never overlapping the
// packet, with its data pointer 42 bytes into the packet.
TEST_F(udp_link_pools, frame_lives_before_the_packet)
{
    for (rte_mempool* pool : {tx_pool, rx_pool}) {
        rte_mbuf* m = rte_pktmbuf_alloc(pool);
        ASSERT_NE(m, nullptr);
        dpdk_frame_buff* f = dpdk_frame_buff::make_send(m);
        char* after_hdr    = reinterpret_cast<char*>(m + 1);
        char* packet       = rte_pktmbuf_mtod(m, char*);
        EXPECT_EQ(reinterpret_cast<char*>(f), after_hdr);
        EXPECT_LE(after_hdr + sizeof(dpdk_frame_buff), packet);
        EXPECT_EQ(f->data(), packet + 42);
        EXPECT_EQ(f->packet_size(), 0u);
        EXPECT_EQ(f->mbuf, m);
        EXPECT_EQ(f->next, nullptr);
        EXPECT_EQ(f->prev, nullptr);
        if (pool == rx_pool) { // inside the private area, ahead of the buffer
            EXPECT_LE(after_hdr + sizeof(dpdk_frame_buff), static_cast<char*>(m->buf_addr));
        }
        rte_pktmbuf_free(m);
    }
}

// The sender of a received datagram is what its IPv4 and UDP headers say,
// in network order as recvfrom gives it; the payload is not touched.
TEST_F(udp_link_pools, received_frame_names_its_sender)
{
    rte_mbuf* m          = received(8 + 4, 42 + 4);
    char* p              = rte_pktmbuf_mtod(m, char*);
    const uint32_t src   = inet_addr("192.168.10.2");
    const uint32_t dst   = inet_addr("192.168.10.1");
    const uint16_t sport = rte_cpu_to_be_16(40123), dport = rte_cpu_to_be_16(5001);
    std::memcpy(p + 26, &src, 4);
    std::memcpy(p + 30, &dst, 4);
    std::memcpy(p + 34, &sport, 2);
    std::memcpy(p + 36, &dport, 2);
    dpdk_frame_buff* f      = dpdk_frame_buff::make_recv(m);
    const datagram_source s = f->source();
    EXPECT_EQ(s.ipv4, src);
    EXPECT_EQ(s.port, sport);
    EXPECT_EQ(std::memcmp(f->data(), "\xab\xab\xab\xab", 4), 0);
    rte_pktmbuf_free(m);
}

// The receive verdict cuts the buffer to the datagram: the payload size is
// what follows the 42 header bytes, never read from the UDP header again and
// never below zero.
TEST_F(udp_link_pools, received_payload_size)
{
    struct
    {
        uint16_t data_len;
        size_t expected;
    } cases[] = {{150, 108}, {43, 1}, {42, 0}, {20, 0}, {0, 0}};
    for (const auto& c : cases) {
        rte_mbuf* m        = received(0xffff, c.data_len);
        dpdk_frame_buff* f = dpdk_frame_buff::make_recv(m);
        EXPECT_EQ(f->packet_size(), c.expected) << "data_len " << c.data_len;
        EXPECT_EQ(f->data(), rte_pktmbuf_mtod(m, char*) + 42);
        EXPECT_EQ(f->mbuf, m);
        rte_pktmbuf_free(m);
    }
}

// The list hands frames out in arrival order, also when pushes and pops
// interleave, and unlinks every frame it hands out.
TEST_F(udp_link_pools, receive_list_is_fifo)
{
    std::vector<dpdk_frame_buff*> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(dpdk_frame_buff::make_recv(received(8 + i, 60)));

    dpdk_frame_buff* head = nullptr;
    EXPECT_EQ(dpdk::frame_list_pop(head), nullptr);
    for (int i = 0; i < 3; ++i)
        dpdk::frame_list_push(head, frames[i]);
    EXPECT_EQ(dpdk::frame_list_pop(head), frames[0]);
    dpdk::frame_list_push(head, frames[3]);
    for (int i = 1; i < 4; ++i) {
        dpdk_frame_buff* f = dpdk::frame_list_pop(head);
        ASSERT_EQ(f, frames[i]);
        EXPECT_EQ(f->next, nullptr);
        EXPECT_EQ(f->prev, nullptr);
    }
    EXPECT_EQ(dpdk::frame_list_pop(head), nullptr);
    EXPECT_EQ(head, nullptr);
    for (dpdk_frame_buff* f : frames)
        rte_pktmbuf_free(f->mbuf);
}

// Port texts: whole decimal numbers in 1..65535, or "0" (any free local
// port, no remote port yet); everything else is refused with the text in the message,
// never wrapped or cut to a number.
TEST(udp_link, port_text_is_a_whole_decimal_in_range)
{
    using dpdk::udp_port_role;
    struct
    {
        const char* text;
        uint8_t hi, lo;
    } good[] = {{"49600", 0xc1, 0xc0}, {"1", 0, 1}, {"65535", 0xff, 0xff}, {"05000", 0x13, 0x88}};
    for (const auto& c : good) {
        for (udp_port_role role : {udp_port_role::remote, udp_port_role::local}) {
            const uint16_t port = dpdk::parse_udp_port(c.text, role);
            const auto* b       = reinterpret_cast<const uint8_t*>(&port);
            EXPECT_EQ(b[0], c.hi) << c.text;
            EXPECT_EQ(b[1], c.lo) << c.text;
        }
    }
    EXPECT_EQ(dpdk::parse_udp_port("0", udp_port_role::local), 0);
    EXPECT_EQ(dpdk::parse_udp_port("0", udp_port_role::remote), 0);

    const std::string rule = "\": a port is a whole decimal number in 1..65535";
    struct
    {
        const char* text;
        udp_port_role role;
    } bad[] = {{"70000", udp_port_role::remote}, {"65536", udp_port_role::remote},
        {"-1", udp_port_role::remote}, {"5x", udp_port_role::remote}, {" 5", udp_port_role::remote},
        {"+5", udp_port_role::remote}, {"", udp_port_role::remote}, {"http", udp_port_role::remote},
        {"99999999999999999999999", udp_port_role::remote}, {"80000", udp_port_role::local},
        {"-1", udp_port_role::local}, {"5 ", udp_port_role::local}};
    for (const auto& c : bad) {
        const bool local           = c.role == udp_port_role::local;
        const std::string expected = std::string("DPDK: Invalid ") + (local ? "local" : "remote")
            + " UDP port \"" + c.text + rule + (local ? ", or 0 for any free one" : ", or 0 for none yet");
        try {
            dpdk::parse_udp_port(c.text, c.role);
            ADD_FAILURE() << "accepted \"" << c.text << "\"";
        } catch (const ixo::value_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(udp_link, frame_sizes_must_fit_the_mtu)
{
    struct
    {
        size_t mtu, recv, send;
        bool fits;
    } cases[] = {
        {8000, 8000, 8000, false}, {8000, 7958, 7958, true}, {8000, 7959, 100, false},
        {8000, 100, 7959, false}, {1500, 1458, 1458, true},
        {30, 1, 1, false}, // an MTU below the headers leaves no room at all
    };
    for (const auto& c : cases) {
        if (c.fits) {
            EXPECT_NO_THROW(dpdk::check_frame_sizes(c.mtu, c.recv, c.send));
            continue;
        }
        try {
            dpdk::check_frame_sizes(c.mtu, c.recv, c.send);
            ADD_FAILURE() << "mtu " << c.mtu << " accepted " << c.recv << "/" << c.send;
        } catch (const ixo::assertion_error& e) {
            EXPECT_STREQ(e.what(), "{ send_frame_size, recv_frame_size } > max_frame_size");
            EXPECT_NE(ixo::what_with_causes(e).find(
                          ", max_frame_size=" + std::to_string(c.mtu > 42 ? c.mtu - 42 : 0) + ","),
                std::string::npos)
                << ixo::what_with_causes(e);
        }
    }
}

// Zero sizes and counts are the user's mistake: refused by make with a value
// error naming the parameter, in the stated order, before anything else.
TEST(udp_link, make_refuses_zero_parameters_in_order)
{
    link_params_t all;
    all.recv_frame_size = all.send_frame_size = 1000;
    all.num_recv_frames = all.num_send_frames = 8;
    const char* carry = "a frame must carry at least 1 byte of UDP payload (at most the port's MTU - 42)";
    struct
    {
        size_t link_params_t::*field;
        std::string text;
    } cases[] = {
        {&link_params_t::recv_frame_size,
            std::string("DPDK: Invalid link parameter recv_frame_size=0: ") + carry},
        {&link_params_t::send_frame_size,
            std::string("DPDK: Invalid link parameter send_frame_size=0: ") + carry},
        {&link_params_t::num_send_frames,
            "DPDK: Invalid link parameter num_send_frames=0: a link needs at least 1 send frame"},
        {&link_params_t::num_recv_frames,
            "DPDK: Invalid link parameter num_recv_frames=0: a link needs at least 1 receive frame"},
    };
    for (const auto& c : cases) {
        link_params_t params = all;
        params.*(c.field)    = 0;
        try {
            udp_dpdk_link::make(0, "192.168.10.2", "49600", "0", params);
            ADD_FAILURE() << c.text;
        } catch (const ixo::value_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // All zero: the first check in order fires.
    try {
        udp_dpdk_link::make(0, "192.168.10.2", "49600", "0", link_params_t());
        ADD_FAILURE();
    } catch (const ixo::value_error& e) {
        EXPECT_EQ(std::string(e.what()), cases[0].text);
    }
}

// No host answers for the port's own address or its subnet's network
// address: refused at once, not after the ARP waits.
TEST(udp_link, remote_address_must_be_another_host)
{
    struct
    {
        const char* remote;
        const char* port;
        const char* mask;
        const char* text; // null: accepted
    } cases[] = {
        {"192.168.10.1", "192.168.10.1", "255.255.255.0",
            "DPDK: Destination address 192.168.10.1 is the address of port 3 itself: a link "
            "needs another host of 192.168.10.0/24"},
        {"192.168.10.0", "192.168.10.1", "255.255.255.0",
            "DPDK: Destination address 192.168.10.0 is the network address of port 3's subnet "
            "192.168.10.0/24, not a host"},
        {"10.0.0.0", "10.1.2.3", "255.0.0.0",
            "DPDK: Destination address 10.0.0.0 is the network address of port 3's subnet "
            "10.0.0.0/8, not a host"},
        {"192.168.10.7", "192.168.10.7", "255.255.255.255",
            "DPDK: Destination address 192.168.10.7 is the address of port 3 itself: a link "
            "needs another host of 192.168.10.7/32"},
        {"192.168.10.2", "192.168.10.1", "255.255.255.0", nullptr},
        {"192.168.10.255", "192.168.10.1", "255.255.255.0", nullptr}, // broadcast: no ARP
        {"192.168.20.0", "192.168.10.1", "255.255.255.0", nullptr},   // another subnet's
        // A /31 has two hosts and no network address.
        {"192.168.10.0", "192.168.10.1", "255.255.255.254", nullptr},
    };
    for (const auto& c : cases) {
        try {
            dpdk::check_remote_ipv4(inet_addr(c.remote), inet_addr(c.port), inet_addr(c.mask), 3);
            EXPECT_EQ(c.text, nullptr) << c.remote << " accepted";
        } catch (const ixo::value_error& e) {
            EXPECT_STREQ(e.what(), c.text ? c.text : "(accepted)") << c.remote;
        }
    }
}

// Bad link strings, refused before a port is needed (against a context
// without ports), each with a message about the text.
TEST(udp_link, refuses_bad_addresses_ports_and_unknown_ports)
{
    link_params_t params;
    params.recv_frame_size = params.send_frame_size = 1000;
    params.num_recv_frames = params.num_send_frames = 8;
    const std::string port_rule                     = "\": a port is a whole decimal number in 1..65535";
    struct
    {
        const char* addr;
        const char* remote_port;
        const char* local_port;
        uint16_t port_id;
        std::string text;
    } cases[] = {
        {"192.168.10.256", "49600", "0", 0, "DPDK: Invalid destination address 192.168.10.256"},
        {"localhost", "49600", "0", 0, "DPDK: Invalid destination address localhost"},
        {"192.168.10", "49600", "0", 0, "DPDK: Invalid destination address 192.168.10"},
        {"", "49600", "0", 0, "DPDK: Invalid destination address "},
        {"192.168.10.2", "70000", "0", 0,
            "DPDK: Invalid remote UDP port \"70000" + port_rule + ", or 0 for none yet"},
        {"192.168.10.2", "-1", "0", 0,
            "DPDK: Invalid remote UDP port \"-1" + port_rule + ", or 0 for none yet"},
        {"192.168.10.2", "5x", "0", 0,
            "DPDK: Invalid remote UDP port \"5x" + port_rule + ", or 0 for none yet"},
        {"192.168.10.2", "49600", "80000", 0,
            "DPDK: Invalid local UDP port \"80000" + port_rule + ", or 0 for any free one"},
        {"192.168.10.2", "49600", "0", 7, "DPDK: No port with id 7"},
    };
    for (const auto& c : cases) {
        try {
            udp_dpdk_link::make(c.port_id, c.addr, c.remote_port, c.local_port, params);
            ADD_FAILURE() << c.text;
        } catch (const ixo::exception& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    // The route-finding form: an address that is no address is refused as
    // such, apart from a valid one that no port routes.
    struct
    {
        const char* addr;
        const char* text;
    } routed[] = {
        {"localhost", "DPDK: Invalid destination address localhost"},
        {"192.168.10.256", "DPDK: Invalid destination address 192.168.10.256"},
        {"10.9.8.7", "DPDK: Could not find route to destination address 10.9.8.7"},
    };
    for (const auto& c : routed) {
        try {
            udp_dpdk_link::make(c.addr, "49600", params);
            ADD_FAILURE() << c.addr;
        } catch (const ixo::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

}} // namespace ixo::test
