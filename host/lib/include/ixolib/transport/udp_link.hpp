// A UDP conversation with one remote endpoint over a DPDK port, as a program
// makes it. One link object carries both directions: a udp_link converts to
// the receive and to the send link that the I/O service attaches and makes
// clients on. Received frames carry the UDP payload; sent frames get their
// Ethernet, IPv4 and UDP headers written in front of the payload, so a frame
// size is at most the port's MTU - 42.
#pragma once

#include <ixolib/transport/link_counters.hpp>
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
    // The address in dotted decimal, ports as whole decimal numbers in
    // 1..65535; remote port "0" makes a link that receives from any port of
    // remote_addr (as every link does) and has nowhere to send until
    // set_remote_port names one. Raises ixo::runtime_error "DPDK context is
    // not initialised" before the context's init, "DPDK: Invalid destination address ..."
    // for an address that is no dotted-decimal IPv4, "DPDK: Could not find
    // route to destination address ..." when no port's subnet holds it;
    // ixo::value_error for a bad port text ("DPDK: Invalid remote UDP port
    // ...") or a frame size or count of 0; ixo::assertion_error when a frame
    // size does not fit the port's MTU.
    static udp_link make(
        const std::string& remote_addr, const std::string& remote_port, const link_params_t& params);
    // On port_id; local port "0" takes any free one. Raises as above, and
    // ixo::runtime_error "DPDK: local UDP port N is in use on port P" for a
    // local port another link has (ports are never given back), "DPDK:
    // Attempted to allocate UDP port, but none remain on port P" when every
    // port is taken.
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
    // Where the send side sends from now on (host order, 1..65535): a
    // reflector answers the port a datagram came from
    // (frame_buff::source). Frames handed over but not yet sent may leave
    // for the new port. Raises ixo::value_error for 0.
    void set_remote_port(uint16_t port);
    // The remote UDP port (host order): 0 until one is set.
    uint16_t remote_port() const;
    // What the link carried and dropped so far, from any thread.
    link_counters get_counters() const;

private:
    explicit udp_link(std::shared_ptr<udp_dpdk_link> impl);

    std::shared_ptr<udp_dpdk_link> _link;
};

} // namespace dpdk
}} // namespace ixo::transport
