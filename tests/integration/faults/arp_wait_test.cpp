// An attach to an address nobody answers: while it waits, the log says
// whom it asks and that it asks again; before it gives up, what it asked.
// Its first request meets a link that is down, which the log says (and only
// that: the descriptor ring refused nothing).
// Takes the full 3 s + 30 s.
#include "faults_rig.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(arp_wait, an_unanswered_attach_says_whom_it_asked_and_when)
{
    constexpr const char* NOBODY = "192.168.10.3"; // on the port's subnet, no host has it
    kernel_udp_socket sock(KERNEL_ADDR);
    udp_dpdk_link::sptr link = udp_dpdk_link::make(NOBODY, std::to_string(sock.port()), tap_params(16));
    const size_t mark        = rig().log.mark();
    const auto start         = std::chrono::steady_clock::now();
    // The kernel side of the port's tap goes down for the first request.
    ASSERT_EQ(0, std::system("ip link set ixo1 down"));
    // The port learns it from the link-state interrupt.
    EXPECT_TRUE(wait_until(
        [] {
            struct rte_eth_link l;
            return rte_eth_link_get_nowait(rig().port->id(), &l) == 0 && l.link_status == RTE_ETH_LINK_DOWN;
        },
        2000));
    std::thread up([] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (std::system("ip link set ixo1 up") != 0)
            ADD_FAILURE() << "the tap did not come up again";
    });
    try {
        rig().io_srv->attach_send_link(link);
        ADD_FAILURE() << "attached to a host nobody has";
    } catch (const ixo::io_error& e) {
        EXPECT_STREQ("DPDK: Could not reach host", e.what());
        EXPECT_EQ(ixo::what_with_causes(e),
            std::string("DPDK: Could not reach host: No ARP answer from ") + NOBODY + " on port "
                + std::to_string(rig().port->id()) + " to the two requests sent (3 s, then 30 s)");
    }
    up.join();
    const std::string link_down =
        "ARP request not sent: the link of port " + std::to_string(rig().port->id()) + " is down";
    EXPECT_TRUE(rig().log.contains(mark, link_down, 0));
    EXPECT_FALSE(rig().log.contains(mark, "ARP request not sent: Descriptor ring full", 0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(32));
    const std::string port = std::to_string(rig().port->id());
    EXPECT_TRUE(rig().log.contains(mark,
        std::string("No ARP answer from ") + NOBODY + " on port " + port
            + " within 3 s; asking again for up to 30 s",
        0));
    EXPECT_TRUE(rig().log.contains(mark,
        std::string("No ARP answer from ") + NOBODY + " on port " + port
            + " to the two requests sent (3 s, then 30 s)",
        0));
}

}} // namespace ixo::test
