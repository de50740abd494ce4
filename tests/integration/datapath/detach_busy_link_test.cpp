// Detaching a receive link while clients still receive on it breaks the
// required order of use: the detach is refused with what to do, the flow and
// its clients stay as they were, and the service goes on. Runs in a rig of
// its own, on a fresh service.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>
#include <string>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(detach_busy_link, is_refused_and_the_flow_and_service_go_on)
{
    if (!suite_runs_alone())
        GTEST_SKIP() << "needs a fresh I/O service: run alone, --gtest_filter=detach_busy_link.*";
    kernel_udp_socket sock(KERNEL_ADDR);
    udp_dpdk_link::sptr link = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), tap_params(16));
    auto& srv                = rig().io_srv;
    srv->attach_recv_link(link);
    // The first declines, so the second gets the datagram.
    recv_io_if::sptr declining = srv->make_recv_client(
        link, 16, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return false; });
    recv_io_if::sptr client   = srv->make_recv_client(link, 16);
    const uint16_t local_port = rte_be_to_cpu_16(link->get_local_port());
    auto receives             = [&](uint32_t seq) {
        const std::vector<uint8_t> payload = test_payload(seq, 10);
        sock.send_to(PORT_ADDR, local_port, payload.data(), payload.size());
        frame_buff::uptr frame = client->get_recv_buff(1000);
        if (!frame)
            return false;
        const bool same = same_bytes(*frame, payload);
        client->release_recv_buff(std::move(frame));
        return same;
    };
    ASSERT_TRUE(receives(0)) << "the flow did not work before the detach";

    const size_t mark = rig().log.mark();
    try {
        srv->detach_recv_link(link);
        FAIL() << "detaching a link with clients on it succeeded";
    } catch (const ixo::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
            "DPDK: detach_recv_link: link to " + std::string(KERNEL_ADDR) + ":" + std::to_string(sock.port())
                + " (local UDP port " + std::to_string(local_port) + " on port " + std::to_string(PORT_ID)
                + ") still has 2 receive clients; destroy its clients before detaching");
    }
    EXPECT_TRUE(srv->is_running());
    EXPECT_FALSE(rig().log.contains(mark, "ended abnormally", 100));
    EXPECT_TRUE(receives(1)) << "the refused detach broke the flow";

    // In the right order the detach succeeds and the flow is gone.
    declining.reset();
    client.reset();
    srv->detach_recv_link(link);
    const uint64_t no_flow             = srv->get_counters().drop_no_flow;
    const std::vector<uint8_t> payload = test_payload(2, 10);
    sock.send_to(PORT_ADDR, local_port, payload.data(), payload.size());
    EXPECT_TRUE(wait_until([&] { return srv->get_counters().drop_no_flow == no_flow + 1; }, 2000));
}

}} // namespace ixo::test
