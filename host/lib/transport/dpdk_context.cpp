// The public context (ixolib/transport/dpdk_context.hpp) over the internal one.
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixolib/transport/io_counters.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <rte_ethdev.h>
#include <string>
#include <utility>

namespace ixo { namespace transport { namespace dpdk {

// Each call makes a new wrapper, but the wrappers share the one dpdk_ctx and keep it alive.
context::sptr context::get()
{
    return std::make_shared<context>(dpdk_ctx::get());
}

context::context(std::shared_ptr<dpdk_ctx> impl) : _ctx(std::move(impl)) {}

void context::init(const device_addr_t& user_args)
{
    _ctx->init(user_args);
}

bool context::is_init_done() const
{
    return _ctx->is_init_done();
}

// The first call reaches an init waiting for links; the second is static, so it needs no service
// to exist.
void context::cancel_waits() noexcept
{
    _ctx->cancel_init();
    dpdk_io_service::cancel_waits();
}

int context::get_port_count() const
{
    check_context_initialised(*_ctx);
    return _ctx->get_port_count();
}

int context::get_port_link_status(uint16_t port_id) const
{
    return _ctx->get_port_link_status(port_id);
}

// An unknown id is logged and raised as lookup_error, never returned as an MTU of 0.
size_t context::get_port_mtu(uint16_t port_id) const
{
    check_context_initialised(*_ctx);
    const dpdk_port* port = _ctx->get_port(port_id);
    if (port == nullptr) {
        const std::string msg = "get_port_mtu: no port with id " + std::to_string(port_id);
        IXO_LOG_ERROR(DPDK_LOG, msg);
        throw ixo::lookup_error("DPDK: " + msg);
    }
    return port->mtu();
}

uint16_t context::route_port(const std::string& remote_addr) const
{
    check_context_initialised(*_ctx);
    parse_remote_ipv4(remote_addr);
    // Only a port that is up and whose subnet holds the address qualifies; null becomes an
    // exception, so the caller need not check for it.
    const dpdk_port* port = _ctx->get_route(remote_addr);
    if (port == nullptr)
        raise_logged("DPDK", "Could not find route to destination address " + remote_addr);
    return port->id();
}

io_service::sptr context::get_io_service(size_t port_id)
{
    check_context_initialised(*_ctx);
    return _ctx->get_io_service(port_id);
}

io_counters get_counters(const io_service& service)
{
    // The pointer form of the cast gives null for another kind of service, which allows a logged
    // value_error instead of std::bad_cast.
    const auto* srv = dynamic_cast<const dpdk_io_service*>(&service);
    if (srv == nullptr)
        raise_logged<ixo::value_error>("DPDK", "get_counters: the service is not a DPDK I/O service");
    return srv->get_counters();
}

driver_counters get_driver_counters(uint16_t port_id)
{
    // Held to the end of the function, so the context cannot be torn down during the read.
    auto ctx = dpdk_ctx::get();
    check_context_initialised(*ctx);
    struct rte_eth_stats stats;
    // The context's own table is asked first, so a port known to DPDK but not to the context is
    // refused. The stats are uninitialised until the call returns 0, hence no use of them before
    // this test. Both failures raise the same error.
    if (ctx->get_port(port_id) == nullptr || rte_eth_stats_get(port_id, &stats) != 0) {
        raise_logged<ixo::value_error>(
            "DPDK", "get_driver_counters: no port with id " + std::to_string(port_id));
    }
    driver_counters c;
    c.ipackets  = stats.ipackets;
    c.opackets  = stats.opackets;
    c.oerrors   = stats.oerrors;
    c.imissed   = stats.imissed;
    c.ierrors   = stats.ierrors;
    c.rx_nombuf = stats.rx_nombuf;
    return c;
}

}}} // namespace ixo::transport::dpdk
