// A UDP conversation with one remote endpoint over a DPDK port, as a program
// makes it. One link object carries both directions: a udp_link converts to
// the receive and to the send link that the I/O service attaches and makes
// clients on. Received frames carry the UDP payload; sent frames get their
// Ethernet, IPv4 and UDP headers written in front of the payload, so a frame
// size is at most the port's MTU - 42.
#pragma once

#include <ixolib/transport/link_if.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace ixo { namespace transport {

class udp_dpdk_link; // the implementation, internal to the library

namespace dpdk {

class udp_link
{
public:
    // On the port whose subnet holds remote_addr, from any free local port.
    // Addresses in dotted decimal, ports in decimal. Raises when no port
    // routes there or a frame size does not fit the port's MTU.
    static udp_link make(
        const std::string& remote_addr, const std::string& remote_port, const link_params_t& params);
    // On port_id; local port "0" takes any free one.
    static udp_link make(uint16_t port_id,
        const std::string& remote_addr,
        const std::string& remote_port,
        const std::string& local_port,
        const link_params_t& params);

    operator recv_link_if::sptr() const { return recv_link(); }
    operator send_link_if::sptr() const { return send_link(); }
    recv_link_if::sptr recv_link() const;
    send_link_if::sptr send_link() const;

    // The port the link runs on: the context's get_io_service(port_id())
    // is the service to attach it to.
    uint16_t port_id() const;
    // The local UDP port (host order): where the remote end sends to.
    uint16_t local_port() const;

private:
    explicit udp_link(std::shared_ptr<udp_dpdk_link> impl);

    std::shared_ptr<udp_dpdk_link> _link;
};

} // namespace dpdk
}} // namespace ixo::transport
