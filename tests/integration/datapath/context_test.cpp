// The context once it is up: a second init is a no-op.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/log.hpp>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(context, second_init_changes_nothing)
{
    dpdk::dpdk_ctx& ctx         = *rig().ctx;
    const int ports             = ctx.get_port_count();
    dpdk::dpdk_port* const port = ctx.get_port(PORT_ID);
    const size_t mtu            = port->mtu();
    const auto service          = ctx.get_io_service(PORT_ID);
    // A first init logs at debug level ("DPDK version: ..."); a second logs nothing.
    const ixo::log::severity_level level = ixo::log::get_log_level();
    ixo::log::set_log_level(ixo::log::trace);
    ixo::log::flush();
    const uint64_t written = ixo::log::stats().written;

    // Settings that would change everything if they were applied.
    ctx.init(ixo::device_addr_t("use_dpdk=1,dpdk_mtu=1400,dpdk_num_mbufs=16,dpdk_file_prefix=other"));

    EXPECT_TRUE(ctx.is_init_done());
    EXPECT_EQ(ctx.get_port_count(), ports);
    EXPECT_EQ(ctx.get_port(PORT_ID), port);
    EXPECT_EQ(port->mtu(), mtu);
    EXPECT_EQ(ctx.get_io_service(PORT_ID), service);
    ixo::log::flush();
    EXPECT_EQ(ixo::log::stats().written, written) << "a second init logged something";
    ixo::log::set_log_level(level);
    EXPECT_TRUE(service->is_running());
}

}} // namespace ixo::test
