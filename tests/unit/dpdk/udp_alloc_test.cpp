#include "must_finish.hpp"
#include "race_cpus.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include <gtest/gtest.h>
#include <rte_byteorder.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using ixo::transport::dpdk::udp_port_allocator;

namespace {

uint16_t be(uint16_t port)
{
    return rte_cpu_to_be_16(port);
}

} // namespace

TEST(udp_alloc, automatic_ports_go_downward_around_explicit_ones)
{
    udp_port_allocator ports;
    EXPECT_EQ(ports.alloc(0), be(65535));
    EXPECT_EQ(ports.alloc(be(65533)), be(65533)) << "explicit requests come back unchanged";
    // 65534 was still free when 65533 was taken, so the skip shows one call later.
    EXPECT_EQ(ports.alloc(0), be(65534));
    EXPECT_EQ(ports.alloc(0), be(65532)) << "the explicit port is skipped";
    // Taken ports, explicit or automatic, are refused.
    EXPECT_EQ(ports.alloc(be(65533)), 0);
    EXPECT_EQ(ports.alloc(be(65535)), 0);
    EXPECT_EQ(ports.alloc(be(49600)), be(49600));
    EXPECT_EQ(ports.alloc(be(49600)), 0);
}

TEST(udp_alloc, explicit_request_below_the_next_candidate)
{
    udp_port_allocator ports;
    // An explicit port must not drag the automatic search below it, or 65535 would be lost.
    EXPECT_EQ(ports.alloc(be(65534)), be(65534));
    EXPECT_EQ(ports.alloc(0), be(65535));
    EXPECT_EQ(ports.alloc(0), be(65533));
}

TEST(udp_alloc, exhaustion)
{
    udp_port_allocator ports;
    ASSERT_EQ(ports.alloc(be(1)), be(1));
    // 65535 down to 2, then nothing: 0 is never handed out.
    for (uint32_t expected = 65535; expected >= 2; --expected)
        ASSERT_EQ(ports.alloc(0), be(static_cast<uint16_t>(expected)));
    EXPECT_EQ(ports.alloc(0), 0);
    // Failing again shows that the search does not wrap round to 65535.
    EXPECT_EQ(ports.alloc(0), 0);
    EXPECT_EQ(ports.alloc(be(40000)), 0);
}

TEST(udp_alloc, concurrent_callers_never_share_a_port)
{
    constexpr int THREADS = 8;
    constexpr int EACH    = 2000;
    const auto guard      = finish_guard::for_this_test(60);
    const race_cpus cpus  = race_cpus::make(4); // two threads a CPU
    udp_port_allocator ports;
    std::mutex seen_mutex;
    std::set<uint16_t> seen;
    int zeros = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.push_back(cpus.thread(t, [&] {
            std::vector<uint16_t> mine;
            for (int i = 0; i < EACH; ++i)
                mine.push_back(ports.alloc(0));
            std::lock_guard<std::mutex> lock(seen_mutex);
            for (uint16_t p : mine) {
                if (p == 0)
                    ++zeros;
                seen.insert(p);
            }
        }));
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(zeros, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * EACH));
    // Together they took the top numbers, one each.
    std::set<uint16_t> host_order;
    for (uint16_t p : seen)
        host_order.insert(rte_be_to_cpu_16(p));
    EXPECT_EQ(*host_order.begin(), 65535 - THREADS * EACH + 1);
    EXPECT_EQ(*host_order.rbegin(), 65535);
}

}} // namespace ixo::test
