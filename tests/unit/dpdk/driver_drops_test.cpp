// When frames the driver missed (imissed) are warned about: only when
// receive clients are connected, at most once per interval, and then for
// everything missed since the last warning.
#include "transport/ixo-dpdk/driver_drops.hpp"
#include <gtest/gtest.h>
#include <vector>

namespace ixo { namespace test {

using transport::dpdk::imissed_watch;

TEST(imissed_watch, warns_for_misses_while_clients_receive_rate_limited)
{
    constexpr uint64_t T = imissed_watch::WARN_INTERVAL_MS;
    struct step
    {
        uint64_t imissed;
        bool receiving;
        uint64_t now_ms;
        uint64_t warned; // frames in the warning, 0: none
    };
    // One series of checks, a second apart unless said otherwise.
    const std::vector<step> series = {
        {100, true, 0, 0},            // baseline: what was missed before is not ours
        {100, true, 1000, 0},         // receiving, nothing missed
        {130, false, 2000, 0},        // missed, but no client receives
        {150, true, 3000, 20},        // missed while clients receive: warned at once
        {160, true, 4000, 0},         // within the interval: held back ...
        {175, true, 5000, 0},
        {175, true, 3000 + T, 25},    // ... and reported in one warning after it
        {175, true, 4000 + T, 0},     // nothing new
        {180, true, 5000 + T, 0},     // too soon after the last warning
        {180, false, 2 * T + 3000, 5}, // the held-back 5, once the interval is over
        {10, true, 2 * T + 4000, 0},  // counters reset (port restarted): new baseline
        {12, true, 3 * T + 4000, 2},
    };
    imissed_watch w;
    for (size_t i = 0; i < series.size(); ++i) {
        const step& s = series[i];
        EXPECT_EQ(s.warned, w.check(s.imissed, s.receiving, s.now_ms)) << "check " << i;
    }
}

}} // namespace ixo::test
