// The process-wide DPDK context as a program uses it: brought up once from
// its settings, it owns the EAL, the packet pools and the ports, and hands
// out the I/O service that polls each port.
#pragma once

#include <ixo/device_addr.hpp>
#include <ixolib/transport/io_service.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ixo { namespace transport { namespace dpdk {

class dpdk_ctx; // the implementation, internal to the library

class context
{
public:
    using sptr = std::shared_ptr<context>;

    // A handle on the single context, which is created on first use and
    // lives until the process exits.
    static sptr get();

    explicit context(std::shared_ptr<dpdk_ctx> impl);

    // Full bring-up from user arguments merged over the preference files
    // ("use_dpdk=1" and the "dpdk_*" keys); returns at once once it has
    // succeeded. Raises on failure.
    void init(const device_addr_t& user_args);
    bool is_init_done() const;
    // Ends what waits on the network now or later: init's link wait and
    // attach_send_link waiting for its remote host's ARP reply; each raises
    // ixo::runtime_error ("DPDK: Initialization cancelled", "DPDK:
    // attach_send_link cancelled ..."). For good: a program calls it when it
    // stops. Async-signal-safe (it sets flags the waits read): for a
    // program's stop signal.
    void cancel_waits() noexcept;

    // For use after init has returned; before, they raise
    // ixo::runtime_error "DPDK context is not initialised".
    int get_port_count() const;
    // 1 when the link of port_id is up, else 0.
    int get_port_link_status(uint16_t port_id) const;
    // The MTU port_id carries now, both ways: a link's frame sizes may be
    // at most this - 42. Raises ixo::lookup_error for an id without a port.
    size_t get_port_mtu(uint16_t port_id) const;
    // The port whose subnet holds remote_addr (dotted decimal): the port a
    // link to it runs on, for udp_link::make with a fixed local port.
    // Raises as udp_link::make does for an address it cannot route.
    uint16_t route_port(const std::string& remote_addr) const;
    // The I/O service polling port_id; raises ixo::lookup_error if none does.
    io_service::sptr get_io_service(size_t port_id);

private:
    std::shared_ptr<dpdk_ctx> _ctx;
};

}}} // namespace ixo::transport::dpdk
