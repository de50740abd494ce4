#include <ixo/log.hpp>
#include <ixo/utils/thread.hpp>
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <thread>

namespace ixo { namespace test {

// IXO_REALTIME holding no boolean (a typo of "false") changes nothing, and
// the warning says so: which policy stays in force and what turns it off.
// In a child process of its own: the warning comes once per process.
TEST(realtime_setting, typo_is_warned_with_the_policy_in_force)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::string text;
            ixo::log::set_sink([](const std::string& line) { text += line; });
            setenv("IXO_REALTIME",
                "fl\x1b"
                "ase",
                1);
            std::thread([] { ixo::set_thread_priority_safe(0.5f, true); }).join();
            ixo::log::flush();
            const std::string expected =
                "[WARNING] [IXO] IXO_REALTIME ignored: Invalid boolean value: \"fl\\x1base\"; lcore "
                "workers stay on realtime scheduling (SCHED_FIFO); 0, off, false or no keeps them "
                "on the normal scheduler\n";
            std::exit(text.find(expected) != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}} // namespace ixo::test
