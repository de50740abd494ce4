// Detaching a receive link while a client still receives on it breaks the
// required order of use: the worker's assertion ends it, the service reports
// itself stopped, and every later call fails at once instead of waiting for a
// worker that is gone. Runs in a rig of its own: the service stays stopped.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>
#include <chrono>
#include <string>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(detach_busy_link, stops_the_worker_and_later_calls_fail_cleanly)
{
    if (!suite_runs_alone())
        GTEST_SKIP() << "needs a fresh I/O service: run alone, --gtest_filter=detach_busy_link.*";
    kernel_udp_socket sock(KERNEL_ADDR);
    udp_dpdk_link::sptr link =
        udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), tap_params(16));
    auto& srv = rig().io_srv;
    auto make_client = [&] {
        return srv->make_recv_client(
            link, 16, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; }, link, 0,
            [](frame_buff::uptr f, recv_link_if* l, send_link_if*) { l->release_recv_buff(std::move(f)); });
    };
    srv->attach_recv_link(link);
    recv_io_if::sptr client = make_client();
    const std::vector<uint8_t> payload = test_payload(0, 10);
    sock.send_to(PORT_ADDR, rte_be_to_cpu_16(link->get_local_port()), payload.data(), payload.size());
    frame_buff::uptr frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame) << "the flow did not work before the detach";
    client->release_recv_buff(std::move(frame));

    const size_t mark = rig().log.mark();
    try {
        srv->detach_recv_link(link);
        FAIL() << "detaching a link with a client on it succeeded";
    } catch (const ixo::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("xport_list->empty()"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(srv->is_running());
    EXPECT_TRUE(rig().log.contains(mark, "ended abnormally"));

    // Nothing waits for the dead worker.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(srv->attach_recv_link(link), ixo::runtime_error);
    EXPECT_THROW(make_client(), ixo::runtime_error);
    EXPECT_FALSE(client->get_recv_buff(10));
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}} // namespace ixo::test
