/*
 * Keeps a self-renewing chain of one-shot EAL alarms: make() sets the first, and each tick polls
 * the ports and sets the next until the destructor ends the chain. The ports are held as raw
 * pointers, so they must outlive the watch.
 */
#include "transport/ixo-dpdk/iface_watch.hpp"
#include "transport/ixo-dpdk/log_component.hpp"
#include <ixo/log.hpp>
#include <rte_alarm.h>
#include <rte_errno.h>

namespace ixo { namespace transport { namespace dpdk {

iface_watch::uptr iface_watch::make(std::vector<dpdk_port*> ports, uint64_t period_us)
{
    if (ports.empty())
        return nullptr;
    uptr watch(new iface_watch(std::move(ports), period_us));
    // The alarm keeps the raw object address, which stays the same when the unique_ptr is moved to
    // the caller.
    if (rte_eal_alarm_set(period_us, _tick, watch.get()) != 0) {
        IXO_LOG_WARNING(DPDK_LOG, "The kernel interfaces of af_packet ports are not polled "
                                  "(rte_eal_alarm_set failed: "
                                      << rte_strerror(rte_errno)
                                      << "): a change of their MTU or state is not seen");
        return nullptr;
    }
    return watch;
}

iface_watch::iface_watch(std::vector<dpdk_port*> ports, uint64_t period_us)
    : _ports(std::move(ports)), _period_us(period_us)
{
}

iface_watch::~iface_watch()
{
    {
        // Released before the cancel below, which waits for a running tick that may itself need
        // this mutex.
        std::lock_guard<std::mutex> lock(_mutex);
        _stopped = true;
    }
    // Removes the alarm that is set, or waits for the tick that runs.
    rte_eal_alarm_cancel(_tick, this);
}

void iface_watch::_tick(void* arg)
{
    auto* self = static_cast<iface_watch*>(arg);
    std::lock_guard<std::mutex> lock(self->_mutex);
    if (self->_stopped)
        return;
    for (dpdk_port* port : self->_ports)
        port->poll_kernel_iface();
    // Set under the mutex, so the destructor cannot set _stopped between the check above and this
    // call.
    if (rte_eal_alarm_set(self->_period_us, _tick, self) != 0)
        self->_stopped = true;
}

}}} // namespace ixo::transport::dpdk
