#include "transport/common/periodic_alarm.hpp"
#include <rte_alarm.h>
#include <rte_errno.h>
#include <cerrno>

namespace ixo { namespace transport { namespace dpdk {

periodic_alarm::uptr periodic_alarm::make(uint64_t period_us, std::function<void()> tick)
{
    uptr alarm(new periodic_alarm(period_us, std::move(tick)));
    const int rc = rte_eal_alarm_set(period_us, _fire, alarm.get());
    if (rc != 0) {
        // The EAL returns its reason as a negative errno and leaves rte_errno
        // as it was (-1 only from a failed system call, whose errno says
        // why); the destructor's cancel, finding nothing, sets it too.
        const int error = rc < -1 ? -rc : errno;
        alarm.reset();
        rte_errno = error;
        return nullptr;
    }
    return alarm;
}

periodic_alarm::periodic_alarm(uint64_t period_us, std::function<void()> tick)
    : _period_us(period_us)
    , _tick(std::move(tick))
{}

periodic_alarm::~periodic_alarm()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopped = true;
    }
    // Removes the alarm that is set, or waits for the tick that runs (which
    // sets no other once it sees _stopped): off the interrupt thread the
    // EAL's cancel spins while the callback executes.
    rte_eal_alarm_cancel(_fire, this);
}

void periodic_alarm::_fire(void* arg)
{
    auto* self = static_cast<periodic_alarm*>(arg);
    std::lock_guard<std::mutex> lock(self->_mutex);
    if (self->_stopped)
        return;
    self->_tick();
    if (rte_eal_alarm_set(self->_period_us, _fire, self) != 0)
        self->_stopped = true;
}

}}} // namespace ixo::transport::dpdk
