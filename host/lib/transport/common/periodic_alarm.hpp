// A callback run every period on the EAL's interrupt thread, by an EAL alarm
// that sets itself again after each run, until its owner is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ixo { namespace transport { namespace dpdk {

class periodic_alarm
{
public:
    using uptr = std::unique_ptr<periodic_alarm>;

    // Runs tick every period_us, first period_us from now. Null when the EAL
    // refuses the alarm, rte_errno then says why (what that means is the
    // caller's to say). Should a later alarm be refused, the ticks stop.
    static uptr make(uint64_t period_us, std::function<void()> tick);
    // No tick runs once it returns: the alarm that is set is removed, a
    // tick that runs now ends first. Not from within tick itself.
    ~periodic_alarm();
    periodic_alarm(const periodic_alarm&)            = delete;
    periodic_alarm& operator=(const periodic_alarm&) = delete;

private:
    periodic_alarm(uint64_t period_us, std::function<void()> tick);
    static void _fire(void* arg);

    uint64_t _period_us;
    std::function<void()> _tick;
    // Guards _stopped against the tick: a tick holds it until its alarm is
    // set again, so the destructor either sees that alarm or stops the next.
    std::mutex _mutex;
    bool _stopped = false;
};

}}} // namespace ixo::transport::dpdk
