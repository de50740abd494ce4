// The public UDP link (ixolib/transport/udp_link.hpp) over udp_dpdk_link.
#include "transport/udp_dpdk_link.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include <ixolib/transport/udp_link.hpp>
#include <rte_byteorder.h>
#include <utility>

namespace ixo { namespace transport { namespace dpdk {

// The caller names no port: the link factory takes the one that routes to remote_addr and passes
// "0" as the local port.
udp_link udp_link::make(
    const std::string& remote_addr, const std::string& remote_port, const link_params_t& params)
{
    check_context_initialised(*dpdk_ctx::get());
    return udp_link(udp_dpdk_link::make(remote_addr, remote_port, params));
}

udp_link udp_link::make(uint16_t port_id,
    const std::string& remote_addr,
    const std::string& remote_port,
    const std::string& local_port,
    const link_params_t& params)
{
    // Comes before the link factory parses its arguments, so a failure here is reported ahead of a
    // bad address or port text.
    check_context_initialised(*dpdk_ctx::get());
    return udp_link(udp_dpdk_link::make(port_id, remote_addr, remote_port, local_port, params));
}

udp_link::udp_link(std::shared_ptr<udp_dpdk_link> impl) : _link(std::move(impl)) {}

recv_link_if::sptr udp_link::recv_link() const
{
    return _link;
}

// The same object as recv_link() returns, seen through its sending interface.
send_link_if::sptr udp_link::send_link() const
{
    return _link;
}

uint16_t udp_link::port_id() const
{
    return _link->get_port()->id();
}

uint16_t udp_link::local_port() const
{
    // The link keeps its ports in network byte order: on a little-endian host 49153 (0xC001) is
    // held as 0x01C0 and swapped back here.
    return rte_be_to_cpu_16(_link->get_local_port());
}

void udp_link::set_remote_port(uint16_t port)
{
    // The type already caps the value at 65535, leaving only 0 to refuse; raised before the link
    // is touched, so the earlier remote port stays.
    if (port == 0)
        raise_logged<ixo::value_error>(DPDK_LOG, "set_remote_port: a remote UDP port is in 1..65535, not 0");
    _link->set_remote_port(rte_cpu_to_be_16(port));
}

uint16_t udp_link::remote_port() const
{
    return rte_be_to_cpu_16(_link->get_remote_port());
}

link_counters udp_link::get_counters() const
{
    return _link->get_counters();
}

}}} // namespace ixo::transport::dpdk
