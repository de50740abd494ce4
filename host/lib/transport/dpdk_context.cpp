// The public context (ixolib/transport/dpdk_context.hpp) over the internal one.
#include "transport/ixo-dpdk/dpdk_ctx.hpp"
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include <ixolib/transport/dpdk_context.hpp>
#include <utility>

namespace ixo { namespace transport { namespace dpdk {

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

void context::cancel_waits() noexcept
{
    _ctx->cancel_init();
}

int context::get_port_count() const
{
    return _ctx->get_port_count();
}

int context::get_port_link_status(uint16_t port_id) const
{
    return _ctx->get_port_link_status(port_id);
}

io_service::sptr context::get_io_service(size_t port_id)
{
    return _ctx->get_io_service(port_id);
}

}}} // namespace ixo::transport::dpdk
