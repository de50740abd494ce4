/*
 * Turns the running loss totals of each port's driver into occasional warnings. A periodic alarm
 * calls the check, which has the sampler fill in one sample per port, finds or creates that port's
 * record by id, and passes each total to its own loss_watch. That watch works on differences
 * between checks, so its baseline must survive from one check to the next. The records are touched
 * only from the alarm's callback, without a lock, so the alarm has to stop before they are
 * destroyed.
 */
#include "transport/observe/driver_drops.hpp"
#include <ixo/log.hpp>
#include <rte_errno.h>
#include <chrono>

namespace ixo { namespace transport { namespace dpdk {

uint64_t loss_watch::check(uint64_t imissed, bool receiving, uint64_t now_ms)
{
    // A total below the baseline can't be turned into a difference: the unsigned subtraction would
    // wrap to a huge loss. Losses already pending are kept for a later check.
    if (!_seen || imissed < _imissed) { // first, or the counters were reset
        _seen    = true;
        _imissed = imissed;
        return 0;
    }
    // Frames received while nobody receives lose nobody's data.
    if (receiving)
        _pending += imissed - _imissed;
    // Moves even when the loss was not counted, so it can't surface in a later interval.
    _imissed = imissed;
    // With totals 100, 105 and 112 one second apart, all while receiving, the calls return 0, 5
    // and 0; the last 7 stay pending until 10000 ms after the warning.
    if (_pending == 0 || (_warned && now_ms - _warned_at < WARN_INTERVAL_MS))
        return 0;
    const uint64_t n = _pending;
    _pending         = 0;
    _warned          = true;
    _warned_at       = now_ms;
    return n;
}

driver_drop_watch::uptr driver_drop_watch::make(sampler read, uint64_t period_us)
{
    uptr watch(new driver_drop_watch(std::move(read)));
    driver_drop_watch* self = watch.get();
    // The raw pointer stays valid when the unique_ptr is moved, since the object itself stays
    // where it is on the heap.
    watch->_alarm           = periodic_alarm::make(period_us, [self] { self->_check(); });
    if (!watch->_alarm) {
        IXO_LOG_DEBUG("DPDK",
            "The driver's drops are not watched: rte_eal_alarm_set failed: " << rte_strerror(rte_errno));
        return nullptr;
    }
    return watch;
}

driver_drop_watch::driver_drop_watch(sampler read) : _read(std::move(read)) {}

driver_drop_watch::~driver_drop_watch()
{
    // Before the state the checks use goes.
    _alarm.reset();
}

void driver_drop_watch::_check()
{
    _samples.clear();
    _read(_samples);
    const uint64_t now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                                      .count());
    for (const sample& s : _samples) {
        auto it = _watches.begin();
        while (it != _watches.end() && it->port_id != s.port_id)
            ++it;
        // A port missing from one sample keeps its record, so its next difference spans the gap.
        if (it == _watches.end())
            it = _watches.insert(_watches.end(), port_watch{s.port_id, {}, {}, {}, s.link_up});
        // If the link was down at the last check and is up now, the growth in between only moves
        // the oerrors baseline.
        const bool up_throughout = s.link_up && it->link_was_up;
        it->link_was_up          = s.link_up;
        if (const uint64_t missed = it->imissed.check(s.imissed, s.receiving, now_ms))
            IXO_LOG_WARNING("DPDK",
                "Port " << s.port_id << ": the driver dropped " << missed
                        << " received frames (imissed) while clients were "
                           "receiving: its receive queue was full. The worker "
                           "polls too slowly for this traffic: give its lcore "
                           "a CPU of its own, raise dpdk_num_desc, or slow the "
                           "sender");
        if (const uint64_t nombuf = it->rx_nombuf.check(s.rx_nombuf, s.receiving, now_ms))
            IXO_LOG_WARNING("DPDK",
                "Port " << s.port_id << ": the driver dropped " << nombuf
                        << " received frames (rx_nombuf) while clients were "
                           "receiving: the receive pool had no free buffer. "
                           "Clients hold their frames too long: release them "
                           "sooner, or raise dpdk_num_mbufs");
        if (const uint64_t lost = it->oerrors.check(s.oerrors, up_throughout, now_ms))
            IXO_LOG_WARNING("DPDK",
                "Port " << s.port_id << ": the driver lost " << lost
                        << " frames it had taken for sending (oerrors); "
                           "their links count them as sent. On af_packet: "
                           "frames longer than its ring's frames (framesz "
                           "less 32 bytes), or its kernel interface down");
    }
}

}}} // namespace ixo::transport::dpdk
