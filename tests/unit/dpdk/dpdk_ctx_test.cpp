#include "transport/context/dpdk_ctx.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <stdexcept>

namespace ixo { namespace test {

using ixo::transport::dpdk::dpdk_ctx;

// The context of this process has no ports: the unit tests' own EAL is
// already up, so init cannot bring it up again.
TEST(dpdk_ctx, lookups_on_a_context_without_ports)
{
    dpdk_ctx::sptr ctx = dpdk_ctx::get();
    EXPECT_EQ(ctx, dpdk_ctx::get()) << "one context per process";
    EXPECT_EQ(ctx->get_port(0), nullptr);
    EXPECT_EQ(ctx->get_port_count(), 0);
    EXPECT_THROW(ctx->get_port_queue_count(0), std::out_of_range);
    EXPECT_EQ(ctx->get_route("192.168.10.2"), nullptr);
    EXPECT_EQ(ctx->get_port_link_status(31), 0);
    try {
        ctx->get_io_service(7);
        ADD_FAILURE() << "no error";
    } catch (const ixo::lookup_error& e) {
        EXPECT_STREQ(e.what(), "Cannot look up I/O service for port ID: 7. No such port ID!");
    }
}

TEST(dpdk_ctx, failed_eal_initialization_leaves_init_undone)
{
    dpdk_ctx::sptr ctx = dpdk_ctx::get();
    try {
        ctx->init(ixo::device_addr_t("dpdk_file_prefix=unit_dpdk_second"));
        ADD_FAILURE() << "no error";
    } catch (const ixo::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error with EAL initialization");
        // The cause, as logged, rides along as the nested exception.
        EXPECT_NE(ixo::what_with_causes(e).find(": rte_eal_init failed: "), std::string::npos);
    }
    EXPECT_FALSE(ctx->is_init_done());
    EXPECT_EQ(ctx->get_port_count(), 0);
}

}} // namespace ixo::test
