#include <ixo/utils/sleep.hpp>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace ixo { namespace test { namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

std::atomic<unsigned> signals_taken{0};

void count_signal(int)
{
    signals_taken.fetch_add(1, std::memory_order_relaxed);
}

// Installs the counting handler for the test's signal, restores on exit.
class signal_handler
{
public:
    signal_handler(int sig, int flags) : _sig(sig)
    {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_handler = count_signal;
        sa.sa_flags   = flags;
        sigemptyset(&sa.sa_mask);
        sigaction(_sig, &sa, &_old);
    }
    ~signal_handler() { sigaction(_sig, &_old, nullptr); }

private:
    int _sig;
    struct sigaction _old;
};

// The flood gives up after this long so that a sleep that never ends fails
// the test instead of hanging it.
constexpr auto FLOOD_LIMIT = std::chrono::seconds(5);

// One signal this often: well inside a relative sleep's ~50 us timer slack,
// like the tap driver's signal per frame under a flood, yet slow enough for
// the sleeper to get through its handlers between two signals.
constexpr auto FLOOD_INTERVAL = std::chrono::microseconds(10);

// Sleeps on a thread of its own while this thread keeps signalling it (a
// real-time signal, as the tap driver sends); returns how long the sleep
// took.
clock_type::duration sleep_under_flood(int sig, clock_type::duration sleep)
{
    std::atomic<bool> done{false};
    clock_type::duration took{};
    std::thread sleeper([&] {
        const auto start = clock_type::now();
        ixo::sleep_for_monotonic(sleep);
        took = clock_type::now() - start;
        done = true;
    });
    const auto give_up = clock_type::now() + FLOOD_LIMIT;
    while (!done && clock_type::now() < give_up) {
        pthread_kill(sleeper.native_handle(), sig);
        const auto next = clock_type::now() + FLOOD_INTERVAL;
        while (clock_type::now() < next) {
        }
    }
    sleeper.join();
    return took;
}

class sleep_for_monotonic_under_signals : public ::testing::TestWithParam<int>
{};

// Without SA_RESTART every signal cuts the sleep short (EINTR); with it the
// kernel restarts the call. Either way the sleep ends on its deadline.
TEST_P(sleep_for_monotonic_under_signals, ends_on_time_under_a_flood)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds asynchronous signals back until the thread next
    // enters one of its interceptors: a sleeper in clock_nanosleep takes one.
    GTEST_SKIP() << "ThreadSanitizer defers the signals of the flood";
#endif
    const int sig = SIGRTMIN + 1;
    signal_handler handler(sig, GetParam());
    signals_taken        = 0;
    const auto requested = milliseconds(200);
    const auto took_ms = std::chrono::duration_cast<milliseconds>(sleep_under_flood(sig, requested)).count();
    EXPECT_GE(took_ms, requested.count());
    // Generous for a loaded 2-CPU machine; a stretched sleep runs into the
    // flood's limit of seconds.
    EXPECT_LT(took_ms, 1500);
    EXPECT_GT(signals_taken.load(), 100u) << "the flood did not reach the sleeper";
}

INSTANTIATE_TEST_SUITE_P(flags,
    sleep_for_monotonic_under_signals,
    ::testing::Values(0, SA_RESTART),
    [](const ::testing::TestParamInfo<int>& param_info) {
        return param_info.param == 0 ? std::string("interrupting") : std::string("restarting");
    });

TEST(sleep_for_monotonic, zero_and_negative_durations_return_at_once)
{
    const auto start = clock_type::now();
    ixo::sleep_for_monotonic(std::chrono::nanoseconds(0));
    ixo::sleep_for_monotonic(milliseconds(-1000));
    EXPECT_LT(clock_type::now() - start, milliseconds(100));
}

TEST(sleep_for_monotonic, sleeps_at_least_the_duration_across_a_second_boundary)
{
    // 1.5 s carries both a seconds and a nanoseconds part into the deadline.
    const auto start = clock_type::now();
    ixo::sleep_for_monotonic(std::chrono::nanoseconds(1500000000));
    const auto took = clock_type::now() - start;
    EXPECT_GE(took, milliseconds(1500));
    EXPECT_LT(took, milliseconds(2500));
}

}}} // namespace ixo::test
