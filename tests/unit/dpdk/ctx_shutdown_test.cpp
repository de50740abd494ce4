// The context's destruction stops the I/O services' workers before it frees
// the ports, also those of services a user still holds.
#include "io_service_peer.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "must_finish.hpp"
#include "worker_stepper.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The context's test peer: its friend declaration names it in the
// transport's own namespace.
namespace ixo { namespace transport { namespace dpdk {
struct dpdk_ctx_test_peer
{
    static void adopt(dpdk_ctx& ctx, std::shared_ptr<dpdk_io_service> s)
    {
        ctx._io_service_ports.emplace(std::move(s), std::vector<size_t>{});
    }
};
}}} // namespace ixo::transport::dpdk

namespace ixo { namespace test {

using namespace ixo::transport;
using ixo::transport::dpdk::dpdk_ctx;
using ixo::transport::dpdk::dpdk_ctx_test_peer;

namespace {

constexpr unsigned SHUTDOWN_LCORE = 2;
constexpr size_t DEPTH            = 32;

} // namespace

TEST(ctx_shutdown, stops_the_worker_of_a_service_a_user_still_holds)
{
    auto ctx = std::make_shared<dpdk_ctx>();
    // A worker without ports that keeps serving its queue on the lcore.
    auto stepper =
        std::make_unique<ixo::test::worker_stepper>(SHUTDOWN_LCORE, std::vector<dpdk::dpdk_port*>{}, DEPTH);
    stepper->run_on_lcore(SHUTDOWN_LCORE);
    auto service = stepper->ptr();
    ASSERT_TRUE(service->is_running());
    ASSERT_EQ(RUNNING, rte_eal_get_lcore_state(SHUTDOWN_LCORE));
    dpdk_ctx_test_peer::adopt(*ctx, service);

    must_finish("destroying the context", [&] { ctx.reset(); });
    EXPECT_FALSE(service->is_running());
    EXPECT_EQ(dpdk::worker_state::done, service->state());
    EXPECT_EQ(WAIT, rte_eal_get_lcore_state(SHUTDOWN_LCORE)) << "the lcore is free again";

    // Later requests are refused at once instead of waiting for a worker.
    dpdk::wait_req* req = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
    ASSERT_NE(nullptr, req);
    must_finish("a request after the stop",
        [&] { EXPECT_EQ(-ENODEV, transport::io_service_test_peer::submit_wait(*service, req, -1)); });
    dpdk::wait_req_unref(req);
    try {
        transport::io_service_test_peer::check_running(*service, "attach_recv_link");
        ADD_FAILURE() << "no error";
    } catch (const ixo::runtime_error& e) {
        EXPECT_STREQ("DPDK: I/O service on lcore 2 has stopped", e.what());
    }

    must_finish("stopping again", [&] { service->stop(); });
    must_finish("letting go of the stepper", [&] { stepper.reset(); });
    must_finish("destroying the stopped service", [&] { service.reset(); });
    // Nothing of the old worker is left on the lcore.
    must_finish("a new service on the lcore",
        [] { dpdk_io_service::make(dpdk::dpdk_ctx::get(), SHUTDOWN_LCORE, {}, DEPTH); });
}

TEST(ctx_shutdown, a_worker_that_ended_at_start_does_not_hold_it_up)
{
    auto ctx = std::make_shared<dpdk_ctx>();
    auto service =
        dpdk_io_service::make(dpdk::dpdk_ctx::get(), SHUTDOWN_LCORE, {}, DEPTH); // no ports: ends at once
    dpdk_ctx_test_peer::adopt(*ctx, service);
    service.reset(); // the context holds the only reference
    must_finish("destroying the context", [&] { ctx.reset(); });
}

}} // namespace ixo::test
