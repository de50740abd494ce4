// When frames the driver lost are warned about: receive losses (imissed,
// rx_nombuf) only when receive clients are connected, send losses (oerrors)
// always; at most once per interval, and then for everything lost since the
// last warning.
#include "log_capture.hpp"
#include "rig_env.hpp"
#include "transport/observe/driver_drops.hpp"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using transport::dpdk::driver_drop_watch;
using transport::dpdk::loss_watch;

TEST(loss_watch, warns_for_misses_while_clients_receive_rate_limited)
{
    constexpr uint64_t T = loss_watch::WARN_INTERVAL_MS;
    struct step
    {
        uint64_t imissed;
        bool receiving;
        uint64_t now_ms;
        uint64_t warned; // frames in the warning, 0: none
    };
    // One series of checks, a second apart unless said otherwise.
    const std::vector<step> series = {
        {100, true, 0, 0},     // baseline: what was missed before is not ours
        {100, true, 1000, 0},  // receiving, nothing missed
        {130, false, 2000, 0}, // missed, but no client receives
        {150, true, 3000, 20}, // missed while clients receive: warned at once
        {160, true, 4000, 0},  // within the interval: held back ...
        {175, true, 5000, 0},
        {175, true, 3000 + T, 25},     // ... and reported in one warning after it
        {175, true, 4000 + T, 0},      // nothing new
        {180, true, 5000 + T, 0},      // too soon after the last warning
        {180, false, 2 * T + 3000, 5}, // the held-back 5, once the interval is over
        {10, true, 2 * T + 4000, 0},   // counters reset (port restarted): new baseline
        {12, true, 3 * T + 4000, 2},
    };
    loss_watch w;
    for (size_t i = 0; i < series.size(); ++i) {
        const step& s = series[i];
        EXPECT_EQ(s.warned, w.check(s.imissed, s.receiving, s.now_ms)) << "check " << i;
    }
}

// The checks run on the EAL's interrupt thread until the watch goes, and
// warn from there about the port whose imissed grows.
TEST(driver_drop_watch, checks_periodically_warns_and_stops_when_destroyed)
{
    log_capture log;
    log.start();
    const size_t mark = log.mark();
    std::atomic<uint64_t> checks{0};
    driver_drop_watch::uptr watch = driver_drop_watch::make(
        [&](std::vector<driver_drop_watch::sample>& out) {
            const uint64_t n = checks.fetch_add(1);
            driver_drop_watch::sample receiving;
            receiving.port_id   = 3;
            receiving.imissed   = 10 * n;
            receiving.rx_nombuf = 5 * n;
            receiving.receiving = true;
            driver_drop_watch::sample idle; // misses, but nobody receives
            idle.port_id   = 4;
            idle.imissed   = 10 * n;
            idle.rx_nombuf = 10 * n;
            idle.oerrors   = 3 * n; // lost sending: always warned
            out.push_back(receiving);
            out.push_back(idle);
        },
        5000);
    ASSERT_TRUE(watch);
    EXPECT_TRUE(log.contains(mark,
        "Port 3: the driver dropped 10 received frames (imissed) while clients "
        "were receiving",
        2000));
    EXPECT_TRUE(log.contains(mark, "Port 3: the driver dropped 5 received frames (rx_nombuf)", 2000));
    EXPECT_TRUE(
        log.contains(mark, "Port 4: the driver lost 3 frames it had taken for sending (oerrors)", 2000));
    EXPECT_TRUE(wait_until([&] { return checks.load() >= 5; }, 2000));
    watch.reset();
    const uint64_t at_reset = checks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(checks.load(), at_reset) << "a check ran after the watch was gone";
    log.stop();
    EXPECT_FALSE(log.contains(mark, "Port 4: the driver dropped", 0)) << "warned although no client receives";
}

}} // namespace ixo::test
