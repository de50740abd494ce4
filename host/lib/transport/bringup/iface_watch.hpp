// The watch of the kernel interfaces behind kernel-backed ports (af_packet,
// whose driver reports no link change and a frame limit it does not have):
// on the EAL's interrupt thread and never on an lcore, each port reads its
// interface's state and MTU again when the kernel announces a change of a
// link (rtnetlink), and every POLL_PERIOD_US in case a notice was lost.
#pragma once

#include "transport/bringup/dpdk_port.hpp"
#include "transport/common/periodic_alarm.hpp"
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct rte_intr_handle;

namespace ixo { namespace transport { namespace dpdk {

class iface_watch
{
public:
    using uptr = std::unique_ptr<iface_watch>;
    // How soon a change is seen without its notice (the socket overran):
    // frames sent meanwhile at the old MTU are lost in the driver.
    static constexpr uint64_t POLL_PERIOD_US = 100000;

    // Null when there is nothing to watch, or the EAL refuses the alarm (a
    // warning says so: the ports then keep their bring-up MTU).
    static uptr make(std::vector<dpdk_port*> ports, uint64_t period_us = POLL_PERIOD_US);
    // Stops the polls; one running now ends first.
    ~iface_watch();
    iface_watch(const iface_watch&)            = delete;
    iface_watch& operator=(const iface_watch&) = delete;

private:
    iface_watch(std::vector<dpdk_port*> ports, uint64_t period_us);
    // The poll's tick: the ports read their interfaces.
    void _tick();
    // The rtnetlink socket is readable: its notices are read, the ports
    // read their interfaces.
    static void _notice(void* arg);
    // Opens the socket and hands it to the interrupt thread; false (a
    // warning says so) when it cannot: the poll alone then sees changes.
    bool _listen();
    void _poll_ports();

    std::vector<dpdk_port*> _ports;
    uint64_t _period_us;
    // Guards _stopped against the tick and the notices, and keeps the two
    // from reading the interfaces at once.
    std::mutex _mutex;
    bool _stopped                 = false;
    int _netlink_fd               = -1;
    struct rte_intr_handle* _intr = nullptr;
    periodic_alarm::uptr _poll; // runs _tick every _period_us
};

}}} // namespace ixo::transport::dpdk
