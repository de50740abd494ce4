// The poll of the kernel interfaces behind kernel-backed ports (af_packet,
// whose driver reports no link change and a frame limit it does not have):
// every POLL_PERIOD_US, on the EAL's interrupt thread and never on an
// lcore, each port reads its interface's state and MTU again.
#pragma once

#include "transport/ixo-dpdk/dpdk_port.hpp"
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

class iface_watch
{
public:
    using uptr = std::unique_ptr<iface_watch>;
    // How soon a change is seen: two ioctls per port and poll, and the
    // frames sent in between at the old MTU are lost in the driver.
    static constexpr uint64_t POLL_PERIOD_US = 10000;

    // Null when there is nothing to watch, or the EAL refuses the alarm (a
    // warning says so: the ports then keep their bring-up MTU).
    static uptr make(std::vector<dpdk_port*> ports, uint64_t period_us = POLL_PERIOD_US);
    // Stops the polls; one running now ends first.
    ~iface_watch();
    iface_watch(const iface_watch&) = delete;
    iface_watch& operator=(const iface_watch&) = delete;

private:
    iface_watch(std::vector<dpdk_port*> ports, uint64_t period_us);
    static void _tick(void* arg);

    std::vector<dpdk_port*> _ports;
    uint64_t _period_us;
    std::mutex _mutex; // guards _stopped against the tick
    bool _stopped = false;
};

}}} // namespace ixo::transport::dpdk
