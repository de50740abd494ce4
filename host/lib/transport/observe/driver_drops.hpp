// Frames only a port's driver sees lost, which no link can be given: those
// it took for sending and lost (oerrors), those its receive queue had no
// room (imissed) or no buffer (rx_nombuf) for. A check once a second, on the
// EAL's interrupt thread and never on an lcore, reads the driver's counters
// and warns (rate-limited) when they grew: receive losses only while
// clients were receiving, send losses only while the link was up (a tap
// counts each write its kernel interface refuses while down, frame or not,
// and the transport offers the frames again until one is taken).
#pragma once

#include "transport/common/periodic_alarm.hpp"
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// The decision for one counter of one port, from its running totals.
class loss_watch
{
public:
    // At most one warning in this long; it covers everything since the last.
    static constexpr uint64_t WARN_INTERVAL_MS = 10000;

    // One check at now_ms with the counter's total so far and whether the
    // loss matters now (for receive losses: receive clients are connected).
    // Returns the frames to warn about now (lost in intervals that ended
    // while it mattered, since the last warning), or 0. The first check
    // only sets the baseline.
    uint64_t check(uint64_t total, bool matters, uint64_t now_ms);

private:
    bool _seen          = false;
    uint64_t _imissed   = 0;
    uint64_t _pending   = 0;
    bool _warned        = false;
    uint64_t _warned_at = 0;
};

// Runs the checks for the context's ports until destroyed.
class driver_drop_watch
{
public:
    using uptr                                = std::unique_ptr<driver_drop_watch>;
    static constexpr uint64_t CHECK_PERIOD_US = 1000000;

    struct sample
    {
        uint16_t port_id   = 0;
        uint64_t imissed   = 0;
        uint64_t rx_nombuf = 0;
        uint64_t oerrors   = 0;
        bool receiving     = false; // receive clients are connected on the port
        bool link_up       = true;  // the link's state now
    };
    // Fills in one sample per port whose counters could be read.
    using sampler = std::function<void(std::vector<sample>&)>;

    // Null (nothing watched, a debug line says why) when the EAL refuses the alarm.
    static uptr make(sampler read, uint64_t period_us = CHECK_PERIOD_US);
    // Stops the checks; one running now ends first.
    ~driver_drop_watch();
    driver_drop_watch(const driver_drop_watch&)            = delete;
    driver_drop_watch& operator=(const driver_drop_watch&) = delete;

private:
    explicit driver_drop_watch(sampler read);
    // One check (interrupt thread, one at a time).
    void _check();

    sampler _read;
    std::vector<sample> _samples;
    struct port_watch
    {
        uint16_t port_id;
        loss_watch imissed, rx_nombuf, oerrors;
        bool link_was_up;
    };
    std::vector<port_watch> _watches;
    periodic_alarm::uptr _alarm; // runs _check
};

}}} // namespace ixo::transport::dpdk
