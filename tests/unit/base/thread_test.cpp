#include <ixo/log.hpp>
#include <ixo/utils/thread.hpp>
#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace ixo { namespace test { namespace {

// Runs fn on a thread of its own, so that no test thread keeps a changed policy.
template <typename F>
void on_fresh_thread(F fn)
{
    std::thread(fn).join();
}

TEST(thread_priority, realtime_result_matches_the_policy_in_effect)
{
    // Unset, a true boolean, or a text that is no boolean (warned about)
    // leaves realtime scheduling on.
    for (const char* value : {static_cast<const char*>(nullptr), "yes", " On ", "maybe"}) {
        SCOPED_TRACE(value == nullptr ? "unset" : value);
        if (value == nullptr)
            unsetenv("IXO_REALTIME");
        else
            setenv("IXO_REALTIME", value, 1);
        on_fresh_thread([] {
            const bool ok = ixo::set_thread_priority_safe(0.5f, true);
            int policy    = -1;
            sched_param param{};
            ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
            EXPECT_EQ(ok, policy == SCHED_FIFO);
            if (ok) {
                const int lo = sched_get_priority_min(SCHED_FIFO);
                const int hi = sched_get_priority_max(SCHED_FIFO);
                EXPECT_EQ(param.sched_priority, lo + int(std::lround(0.5f * float(hi - lo))));
            }
        });
    }
    unsetenv("IXO_REALTIME");
}

TEST(thread_priority, environment_keeps_the_normal_policy_silently)
{
    for (const char* value : {"0", "off", "FALSE", "No", " false ", "OFF\t"}) {
        SCOPED_TRACE(value);
        setenv("IXO_REALTIME", value, 1);
        on_fresh_thread([] {
            EXPECT_FALSE(ixo::set_thread_priority_safe(0.5f, true));
            int policy = -1;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            EXPECT_EQ(policy, SCHED_OTHER);
        });
    }
    unsetenv("IXO_REALTIME");
    // Turned off by the environment is no refusal: no warning, and the first
    // real refusal in the process still warns, once.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<int> warnings{0};
            ixo::log::set_sink([](const std::string& line) {
                if (line.find("[WARNING] [IXO] Unable to set the thread priority") != std::string::npos)
                    ++warnings;
            });
            setenv("IXO_REALTIME", "off", 1);
            ixo::set_thread_priority_safe(0.5f, true);
            unsetenv("IXO_REALTIME");
            ixo::log::flush();
            if (warnings != 0)
                std::exit(2);
            const bool a = ixo::set_thread_priority_safe(2.0f, true); // out of range
            const bool b = ixo::set_thread_priority_safe(std::nanf(""), false);
            ixo::log::flush();
            std::exit(!a && !b && warnings == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}}} // namespace ixo::test
