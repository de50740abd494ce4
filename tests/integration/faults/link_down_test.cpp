// A port whose link goes down while a client sends: the worker drops what
// the port does not take after a bounded time and goes on serving requests;
// once the link is back, frames flow again. Runs in a rig of its own: the
// kernel side of the tap goes down for a while.
#include "faults_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/utils/sleep.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

// The kernel interface of port PORT_ID's tap, from the rig's IXO_RIG_PORTS
// (JSON: a list of objects with "index" and "iface").
std::string tap_iface()
{
    const char* ports = std::getenv("IXO_RIG_PORTS");
    const std::string text = ports != nullptr ? ports : "";
    const std::string index = "\"index\": " + std::to_string(PORT_ID) + ",";
    const std::string key   = "\"iface\": \"";
    const size_t at         = text.find(index);
    const size_t name       = at == std::string::npos ? at : text.find(key, at);
    if (name == std::string::npos)
        return "";
    const size_t begin = name + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
}

void set_kernel_link(bool up)
{
    const std::string iface = tap_iface();
    ASSERT_FALSE(iface.empty()) << "no tap of port " << PORT_ID << " in IXO_RIG_PORTS";
    const std::string cmd = "ip link set " + iface + (up ? " up" : " down") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Connects and disconnects a receive client on probe: two requests the
// worker serves; the time they took.
std::chrono::milliseconds request_round_trip(test_link& probe)
{
    const auto start = std::chrono::steady_clock::now();
    {
        recv_io_if::sptr client = make_counting_recv_client(probe, 8, nullptr);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
}

} // namespace

TEST(link_down, worker_serves_requests_drops_and_resumes)
{
    if (!suite_runs_alone())
        GTEST_SKIP() << "takes the tap's link down: run alone, --gtest_filter=link_down.*";
    watchdog guard(60, "sending while the link is down");
    auto& srv = rig().io_srv;
    test_link tl(64);
    test_link probe(8, true, false);
    send_io_if::sptr sender = make_plain_send_client(tl, 64);

    // Datagram payloads carry their sequence number.
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> next_seq{0};
    auto sending = std::make_unique<ctrl_thread>("link-down-tx", [&] {
        while (!stop.load()) {
            frame_buff::uptr frame = sender->get_send_buff(10);
            if (!frame)
                continue;
            const uint32_t seq = next_seq.fetch_add(1);
            std::memcpy(frame->data(), &seq, sizeof(seq));
            frame->set_packet_size(100);
            sender->release_send_buff(std::move(frame));
        }
    });
    // Whether the kernel socket gets a datagram numbered from seq on.
    auto kernel_gets_from = [&](uint32_t seq, int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        uint8_t buf[MAX_FRAME];
        while (std::chrono::steady_clock::now() < deadline) {
            uint32_t got = 0;
            if (tl.sock.recv(buf, sizeof(buf), 100) >= ssize_t(sizeof(got))) {
                std::memcpy(&got, buf, sizeof(got));
                if (got >= seq)
                    return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(kernel_gets_from(0, 2000)) << "no traffic before the link went down";

    const uint64_t dropped_before = srv->get_counters().tx_dropped_stalled;
    const size_t mark             = rig().log.mark();
    set_kernel_link(false);
    const auto down_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int probes            = 0;
    while (std::chrono::steady_clock::now() < down_until) {
        EXPECT_LT(request_round_trip(probe).count(), 1000) << "requests wait behind the port";
        ++probes;
        ixo::sleep_for_monotonic(std::chrono::milliseconds(200));
    }
    EXPECT_GE(probes, 5);
    const uint64_t dropped = srv->get_counters().tx_dropped_stalled - dropped_before;
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(rig().log.contains(mark, "took no frame for"));

    set_kernel_link(true);
    // Frames numbered from now on reach the kernel again.
    ASSERT_TRUE(wait_bindable(KERNEL_ADDR, 5000));
    EXPECT_TRUE(kernel_gets_from(next_seq.load(), 5000)) << "traffic did not resume";
    const uint64_t dropped_up = srv->get_counters().tx_dropped_stalled;
    ixo::sleep_for_monotonic(std::chrono::milliseconds(300));
    EXPECT_EQ(srv->get_counters().tx_dropped_stalled, dropped_up) << "still dropping once up";

    stop = true;
    sending.reset();
    sender.reset();
    EXPECT_LT(request_round_trip(probe).count(), 1000);
}

}} // namespace ixo::test
