/*
 * Makes ports read their kernel interfaces again, prompted by two sources: an rtnetlink socket
 * registered with the EAL's interrupt thread, and a periodic alarm. make sets up the socket first
 * and then the alarm; without the socket the watch goes on by polling, without the alarm there is
 * no watch. Both paths end in _poll_ports under _mutex, and both stop once _stopped is set. The
 * define has to come before the DPDK headers to take effect.
 */
#define ALLOW_EXPERIMENTAL_API // interrupt handle set-up is experimental in 22.11
#include "transport/bringup/iface_watch.hpp"
#include "transport/common/log_component.hpp"
#include <ixo/log.hpp>
#include <rte_errno.h>
#include <rte_interrupts.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace ixo { namespace transport { namespace dpdk {

iface_watch::uptr iface_watch::make(std::vector<dpdk_port*> ports, uint64_t period_us)
{
    if (ports.empty())
        return nullptr;
    uptr watch(new iface_watch(std::move(ports), period_us));
    watch->_listen();
    // The alarm keeps a plain pointer: moving the unique_ptr does not move the object, and the
    // destructor resets _poll before the members go away.
    iface_watch* self = watch.get();
    watch->_poll      = periodic_alarm::make(period_us, [self] { self->_tick(); });
    if (!watch->_poll) {
        IXO_LOG_WARNING(DPDK_LOG,
            "The kernel interfaces of af_packet ports are not polled "
            "(rte_eal_alarm_set failed: "
                << rte_strerror(rte_errno) << "): a change of their MTU or state is not seen");
        // Dropping watch here runs the destructor, which also takes back the socket and callback
        // that _listen may have set up.
        return nullptr;
    }
    return watch;
}

iface_watch::iface_watch(std::vector<dpdk_port*> ports, uint64_t period_us)
    : _ports(std::move(ports))
    , _period_us(period_us)
{}

iface_watch::~iface_watch()
{
    {
        // The lock is released before the waits below. A running tick or notice needs this mutex
        // to finish, so waiting for it with the mutex held would deadlock.
        std::lock_guard<std::mutex> lock(_mutex);
        _stopped = true;
    }
    // Removes the alarm that is set, or waits for the tick that runs; the
    // same for the notices.
    _poll.reset();
    // The callback goes first, since it reads the socket; the handle and the descriptor are
    // released after it can no longer run.
    if (_intr != nullptr) {
        rte_intr_callback_unregister_sync(_intr, _notice, this);
        rte_intr_instance_free(_intr);
    }
    if (_netlink_fd >= 0)
        close(_netlink_fd);
}

bool iface_watch::_listen()
{
    _netlink_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct sockaddr_nl addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.nl_family     = AF_NETLINK;
    addr.nl_groups     = RTMGRP_LINK; // a link's flags, MTU, creation and deletion
    const char* failed = nullptr;
    if (_netlink_fd < 0)
        failed = "socket";
    else if (bind(_netlink_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
        failed = "bind";
    else if ((_intr = rte_intr_instance_alloc(RTE_INTR_INSTANCE_F_PRIVATE)) == nullptr
        || rte_intr_fd_set(_intr, _netlink_fd) != 0 || rte_intr_type_set(_intr, RTE_INTR_HANDLE_EXT) != 0
        || rte_intr_callback_register(_intr, _notice, this) != 0)
        failed = "the interrupt thread";
    if (failed == nullptr)
        return true;
    IXO_LOG_WARNING(DPDK_LOG,
        "The kernel interfaces of af_packet ports are polled every "
            << _period_us / 1000 << " ms only: no link notices (" << failed << ": " << std::strerror(errno)
            << ")");
    // Resetting both members keeps the destructor from unregistering, freeing or closing them a
    // second time.
    if (_intr != nullptr) {
        rte_intr_instance_free(_intr);
        _intr = nullptr;
    }
    if (_netlink_fd >= 0)
        close(_netlink_fd);
    _netlink_fd = -1;
    return false;
}

void iface_watch::_notice(void* arg)
{
    auto* self = static_cast<iface_watch*>(arg);
    std::lock_guard<std::mutex> lock(self->_mutex);
    if (self->_stopped)
        return;
    // The notices only say that some link changed: drain them all, then
    // read the interfaces (an overrun, ENOBUFS, is a notice as well).
    char buf[16384];
    for (;;) {
        // MSG_DONTWAIT ends the loop once the queue is empty instead of blocking the interrupt
        // thread with the mutex held. The contents are ignored, so a message cut to the buffer
        // does no harm.
        const ssize_t n = recv(self->_netlink_fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && errno == ENOBUFS))
            break;
    }
    self->_poll_ports();
}

// Callers hold _mutex, so two rounds never overlap.
void iface_watch::_poll_ports()
{
    for (dpdk_port* port : _ports)
        port->poll_kernel_iface();
}

void iface_watch::_tick()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopped)
        return;
    _poll_ports();
}

}}} // namespace ixo::transport::dpdk
