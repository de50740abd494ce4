// The link's factories: they find its port in the context, which then keeps
// the port alive for the link. Here, above the context, so that the link
// itself needs only what is below it.
#include "transport/udp_dpdk_link.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include <ixo/assert.hpp>
#include <memory>
#include <string>

namespace ixo { namespace transport {

udp_dpdk_link::sptr udp_dpdk_link::make(
    const std::string& remote_addr, const std::string& remote_port, const link_params_t& params)
{
    // A text that is no address routes nowhere: say so, not "no route".
    dpdk::parse_remote_ipv4(remote_addr);
    auto ctx              = dpdk::dpdk_ctx::get();
    dpdk::dpdk_port* port = ctx->get_route(remote_addr);
    if (port == nullptr)
        dpdk::raise_logged(dpdk::DPDK_LOG, "Could not find route to destination address " + remote_addr);
    return make(port->id(), remote_addr, remote_port, "0", params);
}

udp_dpdk_link::sptr udp_dpdk_link::make(const uint16_t port_id,
    const std::string& remote_addr,
    const std::string& remote_port,
    const std::string& local_port,
    const link_params_t& params)
{
    // A value that cannot work is the user's mistake, not a broken invariant.
    dpdk::check_link_params(params);
    auto ctx = dpdk::dpdk_ctx::get();
    IXO_ASSERT_THROW(ctx);
    // The texts are refused before the port is looked for, each with its own
    // message (the link parses them again).
    dpdk::parse_remote_ipv4(remote_addr);
    dpdk::parse_udp_port(remote_port, dpdk::udp_port_role::remote);
    dpdk::parse_udp_port(local_port, dpdk::udp_port_role::local);
    dpdk::dpdk_port* port = ctx->get_port(port_id);
    if (port == nullptr)
        dpdk::raise_logged(dpdk::DPDK_LOG, "No port with id " + std::to_string(port_id));
    return std::make_shared<udp_dpdk_link>(
        *port, std::move(ctx), remote_addr, remote_port, local_port, params);
}

}} // namespace ixo::transport
