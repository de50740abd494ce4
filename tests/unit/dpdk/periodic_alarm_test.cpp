// The self-setting EAL alarm: it ticks until its owner goes, the owner's end
// waits for a tick that runs, and a refused alarm leaves its reason in
// rte_errno for the caller's message.
#include "transport/common/periodic_alarm.hpp"
#include "must_finish.hpp"
#include "wait_until.hpp"
#include <gtest/gtest.h>
#include <rte_errno.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace ixo { namespace test {

using transport::dpdk::periodic_alarm;

TEST(periodic_alarm, ticks_until_destroyed_which_waits_for_a_running_tick)
{
    const finish_guard guard = finish_guard::for_this_test(10);
    std::atomic<int> ticks{0};
    std::atomic<bool> in_tick{false};
    // The third tick holds the interrupt thread while the owner goes.
    periodic_alarm::uptr alarm = periodic_alarm::make(2000, [&] {
        if (ticks.fetch_add(1) + 1 != 3)
            return;
        in_tick = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        in_tick = false;
    });
    ASSERT_TRUE(alarm);
    ASSERT_TRUE(wait_until([&] { return in_tick.load(); }, 2000)) << "ticks: " << ticks.load();
    alarm.reset();
    EXPECT_FALSE(in_tick.load()) << "the owner went while its tick still ran";
    const int at_reset = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks.load(), at_reset) << "a tick ran after the owner was gone";
}

TEST(periodic_alarm, refused_alarm_keeps_its_reason)
{
    // The EAL refuses a period of 0.
    rte_errno                  = 0;
    bool ticked                = false;
    periodic_alarm::uptr alarm = periodic_alarm::make(0, [&] { ticked = true; });
    EXPECT_FALSE(alarm);
    EXPECT_EQ(rte_errno, EINVAL) << rte_strerror(rte_errno);
    EXPECT_FALSE(ticked);
}

}} // namespace ixo::test
