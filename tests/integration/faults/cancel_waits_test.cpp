// A program's stop: the public context's cancel_waits ends an attach waiting
// for an ARP answer that never comes, and every later one at once; the
// service goes on. Runs in a rig of its own: the cancel is for good.
#include "faults_rig.hpp"
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>

namespace ixo { namespace test {

using namespace ixo::transport;

TEST(cancel_waits, ends_waiting_attaches_now_and_later)
{
    if (!suite_runs_alone())
        GTEST_SKIP() << "cancels for good: run alone, --gtest_filter=cancel_waits.*";
    constexpr const char* NOBODY = "192.168.10.3"; // on the port's subnet, no host has it
    kernel_udp_socket sock(KERNEL_ADDR);
    const std::string expected = "DPDK: attach_send_link cancelled while waiting for the ARP answer of "
        + std::string(NOBODY) + " on port " + std::to_string(PORT_ID);
    auto attach = [&] {
        udp_dpdk_link::sptr link = udp_dpdk_link::make(NOBODY, std::to_string(sock.port()), tap_params(16));
        try {
            rig().io_srv->attach_send_link(link);
            ADD_FAILURE() << "attached to a host nobody has";
        } catch (const ixo::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    };

    const auto start = std::chrono::steady_clock::now();
    std::thread stop([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        dpdk::context::get()->cancel_waits();
    });
    attach();
    stop.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the first ARP wait alone is 3 s";

    const auto later = std::chrono::steady_clock::now();
    attach();
    EXPECT_LT(std::chrono::steady_clock::now() - later, std::chrono::milliseconds(500));
    EXPECT_TRUE(rig().io_srv->is_running());
}

}} // namespace ixo::test
