#include "log_capture.hpp"
#include <ixo/log.hpp>
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ixo { namespace test {

namespace {

// The logger's lines of one test, at the lowest threshold.
class log_lines : public ::testing::Test
{
protected:
    std::vector<std::string> lines() { return _log.lines(); }

    // GoogleTest builds a new fixture object for each test, so each one gets its own capture.
    log_capture _log{ixo::log::trace};
};

// Splits "<UTC time> <rest>" after checking the time's shape
// "YYYY-MM-DD hh:mm:ss.uuuuuu"; false when the line does not start so.
bool split_line(const std::string& line, std::string& time, std::string& rest)
{
    // A d stands for one digit, other characters for themselves. The shape includes the blank
    // after the time, so 27 characters are checked and 26 are returned as the time.
    static const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd ";
    // Guards the loop below, which indexes the line by positions of the shape.
    if (line.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i])
            return false;
    }
    time = line.substr(0, shape.size() - 1);
    rest = line.substr(shape.size());
    return true;
}

// A record without a rate-limit site, as code that builds records by hand makes them.
void log_unlimited(ixo::log::severity_level level, const std::string& text)
{
    // The macros limit each statement's rate, so a loop around one would lose records to the
    // limit. Building the record directly leaves the queue bound as the thing under test.
    ixo::_log::log rec(level, __FILE__, __LINE__, "TEST", std::this_thread::get_id());
    if (rec.enabled)
        rec.stream() << text;
}

TEST_F(log_lines, line_format_is_utc_severity_component_message)
{
    const char* saved_tz = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string tz = saved_tz ? saved_tz : "";
    setenv("TZ", "EST5", 1); // the time must not follow the local zone
    tzset();
    const std::time_t before = std::time(nullptr);
    IXO_LOG_WARNING("DPDK::IO_SERVICE", "Dropping packet: No xports for link");
    const auto got = lines();
    // Puts the zone back, or removes it if there was none, before an ASSERT below can leave the
    // test. The C library takes up the change with tzset.
    if (saved_tz)
        setenv("TZ", tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    ASSERT_EQ(got.size(), 1u);
    std::string time, rest;
    ASSERT_TRUE(split_line(got[0], time, rest)) << got[0];
    EXPECT_EQ(rest, "[WARNING] [DPDK::IO_SERVICE] Dropping packet: No xports for link\n");
    std::tm t{};
    gmtime_r(&before, &t);
    char utc[32];
    std::strftime(utc, sizeof(utc), "%Y-%m-%d %H:%M", &t);
    EXPECT_EQ(time.substr(0, 16), utc);
}

TEST_F(log_lines, threshold_filters_without_building_the_message)
{
    ixo::log::set_log_level(ixo::log::warning);
    // Counts evaluations of the message expression. Only WARNING and ERROR pass their thresholds,
    // so it ends at 2; a filtered statement must not evaluate its message, and off silences even
    // FATAL.
    int built = 0;
    auto text = [&built] {
        ++built;
        return "shown";
    };
    IXO_LOG_DEBUG("X", text());
    IXO_LOG_INFO("X", text());
    IXO_LOG_WARNING("X", text());
    IXO_LOG_ERROR("X", text());
    ixo::log::set_log_level(ixo::log::off);
    IXO_LOG_FATAL("X", text());
    const auto got = lines();
    EXPECT_EQ(built, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("[WARNING] [X] shown"), std::string::npos);
    EXPECT_NE(got[1].find("[ERROR] [X] shown"), std::string::npos);
}

TEST(log_level, parse)
{
    const std::pair<const char*, ixo::log::severity_level> good[] = {
        {"trace", ixo::log::trace},
        {"DEBUG", ixo::log::debug},
        {" Info ", ixo::log::info},
        {"warning", ixo::log::warning},
        {"Error", ixo::log::error},
        {"fatal", ixo::log::fatal},
        {"OFF", ixo::log::off},
        {"0", ixo::log::trace},
        {"3", ixo::log::warning},
        {"6", ixo::log::off},
    };
    for (const auto& g : good) {
        ixo::log::severity_level level = ixo::log::fatal;
        EXPECT_TRUE(ixo::log::parse_log_level(g.first, level)) << g.first;
        EXPECT_EQ(level, g.second) << g.first;
    }
    for (const char* bad : {"", "7", "-1", "10", "verbose", "warn", "3x"}) {
        ixo::log::severity_level level = ixo::log::fatal;
        EXPECT_FALSE(ixo::log::parse_log_level(bad, level)) << bad;
        EXPECT_EQ(level, ixo::log::fatal) << bad;
    }
}

TEST(log_level, read_from_environment_at_first_use)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: nothing logged yet
    setenv("IXO_LOG_LEVEL", "debug", 1);
    EXPECT_EXIT(
        {
            IXO_LOG_TRACE("X", "trace hidden");
            IXO_LOG_DEBUG("X", "debug shown");
            std::exit(ixo::log::get_log_level() == ixo::log::debug ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "\\[DEBUG\\] \\[X\\] debug shown");
    setenv("IXO_LOG_LEVEL", "chatty", 1);
    EXPECT_EXIT(
        {
            IXO_LOG_INFO("X", "info hidden");
            std::exit(ixo::log::get_log_level() == ixo::log::warning ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Unknown IXO_LOG_LEVEL value \"chatty\"");
    // A control byte in the value is quoted escaped, never sent to the terminal.
    setenv("IXO_LOG_LEVEL", "\x1b[2Jdebug", 1);
    EXPECT_EXIT(
        {
            ixo::log::get_log_level();
            ixo::log::flush();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Unknown IXO_LOG_LEVEL value \"\\\\x1b\\[2Jdebug\"; using warning");
    unsetenv("IXO_LOG_LEVEL");
}

TEST_F(log_lines, many_threads_lose_nothing_below_the_bound)
{
    constexpr int threads    = 8;
    constexpr int per_thread = int(ixo::log::queue_capacity) / threads - 16;
    const auto lost_before   = ixo::log::stats().lost;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                log_unlimited(ixo::log::info, "t" + std::to_string(t) + " n" + std::to_string(i));
        });
    for (auto& th : pool)
        th.join();
    const auto got = lines();
    EXPECT_EQ(ixo::log::stats().lost, lost_before);
    ASSERT_EQ(got.size(), size_t(threads * per_thread));
    // Each thread's records arrive complete and in the order it made them.
    std::vector<int> next(threads, 0);
    for (const auto& line : got) {
        std::string time, rest;
        int t = -1, n = -1;
        ASSERT_TRUE(split_line(line, time, rest)) << line;
        ASSERT_EQ(std::sscanf(rest.c_str(), "[INFO] [TEST] t%d n%d", &t, &n), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(n, next[t]) << line;
        next[t] = n + 1;
    }
}

TEST(log_queue, full_queue_counts_lost_records_without_blocking)
{
    ixo::log::flush();
    const auto saved_level = ixo::log::get_log_level();
    ixo::log::set_log_level(ixo::log::trace);
    std::mutex m;
    std::condition_variable cv;
    bool in_sink = false, release = false;
    std::vector<std::string> got;
    ixo::log::set_sink([&](const std::string& line) {
        std::unique_lock<std::mutex> lk(m);
        got.push_back(line);
        in_sink = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    const auto before = ixo::log::stats();

    log_unlimited(ixo::log::info, "first");
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return in_sink; }));
    }
    // The writer is stuck with one record: the rest of the queue fills up.
    const size_t flood = ixo::log::queue_capacity + 500;
    const auto t0      = std::chrono::steady_clock::now();
    for (size_t i = 0; i < flood; ++i)
        log_unlimited(ixo::log::info, "flood");
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    const uint64_t expected_lost = flood - (ixo::log::queue_capacity - 1);
    EXPECT_EQ(ixo::log::stats().lost - before.lost, expected_lost);

    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    ixo::log::flush();
    ixo::log::set_sink({});
    ixo::log::set_log_level(saved_level);

    ASSERT_EQ(got.size(), ixo::log::queue_capacity + 1); // all kept records, then the count
    EXPECT_NE(got.back().find(
                  "[WARNING] [LOG] " + std::to_string(expected_lost) + " log records lost (queue full)"),
        std::string::npos)
        << got.back();
}

TEST_F(log_lines, rate_limit_per_statement_reports_what_it_suppressed)
{
    // Both calls run the same statement, so they share one rate limit and one suppressed count.
    auto flood = [](int n) {
        for (int i = 0; i < n; ++i)
            IXO_LOG_WARNING("DPDK::IO_SERVICE", "Dropping packet: No link entry in rx table");
    };
    const auto before = ixo::log::stats().suppressed;
    flood(25);
    IXO_LOG_WARNING("OTHER", "another statement is not limited by the first");
    auto got = lines();
    // Of the 25 records 10 pass and 15 are suppressed; the other statement adds its own line,
    // giving 11.
    ASSERT_EQ(got.size(), ixo::log::rate_limit_per_second + 1);
    EXPECT_EQ(ixo::log::stats().suppressed - before, 25 - ixo::log::rate_limit_per_second);

    // Longer than the one-second window, so the next record opens a new one and carries the
    // pending count of 15.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // next window
    flood(1);
    got = lines();
    // The capture still holds the earlier 11 lines, so the new one makes 12.
    ASSERT_EQ(got.size(), ixo::log::rate_limit_per_second + 2);
    EXPECT_NE(got.back().find("Dropping packet: No link entry in rx table (15 similar records "
                              "suppressed)\n"),
        std::string::npos)
        << got.back();
}

TEST(log_exit, queued_records_and_static_destructors_are_written)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Built before the logger's first use, so destroyed after its exit hook.
            static struct late_logger
            {
                ~late_logger() { IXO_LOG_WARNING("DPDK", "logged from a static destructor"); }
            } late;
            (void)late;
            std::thread([] {
                // No rate limit applies here, so all 200 are queued; the pattern looks for the
                // last, 199, followed by the destructor's line.
                for (int i = 0; i < 200; ++i)
                    log_unlimited(ixo::log::warning, "queued " + std::to_string(i));
            }).join();
            std::exit(0); // no flush: the exit hook must write what is queued
        },
        ::testing::ExitedWithCode(0), "queued 199\n.*logged from a static destructor\n$");
}

TEST(log_exit, exit_while_threads_keep_logging_ends)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(60); // a hang shows as a failure, not as a stuck test
            ixo::log::set_sink([](const std::string&) {});
            for (int t = 0; t < 4; ++t)
                std::thread([] {
                    // These threads are detached and do not stop by themselves, so exit must
                    // finish while new records keep arriving.
                    for (;;)
                        log_unlimited(ixo::log::warning, "flood");
                }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

// Each flood of 25 lets 10 lines through and holds back 15. The pattern is anchored at the end of
// the output, so A's report must be the last line written.
TEST(log_exit, suppressed_count_of_the_last_window_is_written_at_exit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A floods and stops: its 15 are reported only at exit, after its last
    // line's text. B floods, and its next record a window later carries its
    // count: nothing of B is left for the exit.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 25; ++i)
                IXO_LOG_WARNING("DPDK::IO_SERVICE", "flood A");
            for (int i = 0; i < 25; ++i)
                IXO_LOG_WARNING("DPDK", "flood B");
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            for (int i = 0; i < 1; ++i)
                IXO_LOG_WARNING("DPDK", "flood B");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[DPDK\\] flood B \\(15 similar records suppressed\\)\n"
        "[^\n]* \\[WARNING\\] \\[DPDK::IO_SERVICE\\] flood A \\(15 similar records suppressed\\)\n$");
}

}} // namespace ixo::test
