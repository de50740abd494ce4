// A peer whose link goes down and up while a client floods, then stops: the
// worker goes on serving requests; while the port takes nothing the client
// gets no buffers (back-pressure) instead of frames only to be dropped; every
// frame offered is counted on its link as sent or dropped, exactly; once the
// link is back, frames flow again by themselves and, after the flood, the
// port answers ARP within a second. Runs in a rig of its own (tap or veth):
// the kernel side goes down for a while.
#include "faults_rig.hpp"
#include "transport/wire/tx_stage.hpp"
#include <gtest/gtest.h>
#include <ixo/utils/sleep.hpp>
#include <ixolib/transport/io_counters.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace ixo { namespace test {

using namespace ::ixo::transport;
using clock_type = std::chrono::steady_clock;

namespace {

// The kernel interface whose link the test takes down, from the rig's
// IXO_RIG_PORTS (JSON: a list of objects with "index", "iface" and
// "peer_iface"): a tap itself (its macvlan peer goes down with it), the
// kernel's end of a veth pair (the driver's end then loses its carrier).
std::string peer_link_iface()
{
    const char* ports       = std::getenv("IXO_RIG_PORTS");
    const std::string text  = ports != nullptr ? ports : "";
    const std::string index = "\"index\": " + std::to_string(PORT_ID) + ",";
    const std::string key   = rig_port_kind() == port_kind::veth ? "\"peer_iface\": \"" : "\"iface\": \"";
    const size_t at         = text.find(index);
    const size_t name       = at == std::string::npos ? at : text.find(key, at);
    if (name == std::string::npos)
        return "";
    const size_t begin = name + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
}

void set_peer_link(bool up)
{
    const std::string iface = peer_link_iface();
    ASSERT_FALSE(iface.empty()) << "no interface of port " << PORT_ID << " in IXO_RIG_PORTS";
    const std::string cmd = "ip link set " + iface + (up ? " up" : " down") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Connects and disconnects a receive client on probe: two requests the
// worker serves; the time they took.
std::chrono::milliseconds request_round_trip(test_link& probe)
{
    const auto start = clock_type::now();
    {
        recv_io_if::sptr client = make_counting_recv_client(probe, 8, nullptr);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
}

uint64_t settled(const link_counters& c)
{
    return c.sent + c.send_dropped_oversize + c.send_dropped_stalled + c.send_dropped_prepare;
}

} // namespace

TEST(link_down, flapping_peer_back_pressure_accounting_and_arp_after_the_flood)
{
    if (!suite_runs_alone())
        GTEST_SKIP() << "takes the peer's link down: run alone, --gtest_filter=link_down.*";
    watchdog guard(90, "flooding while the peer's link flaps");
    struct
    {
        const char* what;
        int flaps;            // down 1 s, up 2 s, while the client floods
        bool stop_while_down; // the flood stops during one more outage
    } rows[] = {
        {"flood through flaps, stopped while up", 2, false},
        {"flood stopped while the peer is down", 1, true},
    };
    auto& srv = rig().io_srv;
    test_link probe(8, true, false);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_link tl(64);
        recv_io_if::sptr receiver              = make_counting_recv_client(tl, 64, nullptr);
        send_io_if::sptr sender                = make_plain_send_client(tl, 511);
        const dpdk::io_counters srv_before     = srv->get_counters();
        const dpdk::driver_counters drv_before = dpdk::get_driver_counters(PORT_ID);

        // Datagram payloads carry their sequence number; 1 ms waits, as a
        // streaming user's.
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> next_seq{0};
        auto sending = std::make_unique<ctrl_thread>("link-down-tx", [&] {
            while (!stop.load()) {
                frame_buff::uptr frame = sender->get_send_buff(1);
                if (!frame)
                    continue;
                const uint32_t seq = next_seq.load();
                std::memcpy(frame->data(), &seq, sizeof(seq));
                frame->set_packet_size(1000);
                sender->release_send_buff(std::move(frame));
                next_seq.store(seq + 1);
            }
        });
        // Whether the kernel socket gets a datagram numbered from seq on.
        auto kernel_gets_from = [&](uint32_t seq, int timeout_ms) {
            const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
            uint8_t buf[MAX_FRAME];
            while (clock_type::now() < deadline) {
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

        // One outage: requests are served throughout, and past its first
        // moments the client takes (offers) nothing more.
        auto outage = [&](bool stop_in_it) {
            const size_t mark = rig().log.mark();
            set_peer_link(false);
            ixo::sleep_for_monotonic(std::chrono::milliseconds(200));
            const uint64_t offered_at = tl.link->get_counters().offered;
            const auto down_until     = clock_type::now() + std::chrono::milliseconds(800);
            while (clock_type::now() < down_until) {
                EXPECT_LT(request_round_trip(probe).count(), 1000) << "requests wait behind the port";
                ixo::sleep_for_monotonic(std::chrono::milliseconds(100));
            }
            const link_counters down = tl.link->get_counters();
            EXPECT_EQ(down.offered - offered_at, 0u) << "frames taken while the port takes nothing";
            EXPECT_LE(down.send_pending, dpdk::tx_stage::STALLED_HOLD);
            EXPECT_TRUE(rig().log.contains(mark, "took no frame for"));
            if (stop_in_it) {
                stop = true;
                sending.reset();
            }
            set_peer_link(true);
        };
        for (int i = 0; i < r.flaps; ++i) {
            outage(false);
            // Frames numbered from now on reach the kernel again, by
            // themselves.
            ASSERT_TRUE(wait_bindable(KERNEL_ADDR, 5000));
            EXPECT_TRUE(kernel_gets_from(next_seq.load(), 3000)) << "traffic did not resume";
            // Down 1 s in 3.
            ixo::sleep_for_monotonic(std::chrono::seconds(2));
        }
        if (r.stop_while_down)
            outage(true);
        stop = true;
        sending.reset();
        const uint32_t released = next_seq.load();
        sender.reset(); // its filled frames are offered too, then its buffers freed

        // The port is reachable again within a second: the kernel forgets
        // its MAC, so the datagram needs the port's ARP reply first.
        ASSERT_TRUE(wait_bindable(KERNEL_ADDR, 5000));
        ASSERT_EQ(std::system(("ip neigh flush dev " + rig().kernel_ifname + " >/dev/null 2>&1").c_str()), 0);
        const auto back                 = clock_type::now();
        const std::vector<uint8_t> ping = test_payload(7, 100);
        frame_buff::uptr got;
        while (!got && clock_type::now() - back < std::chrono::seconds(3)) {
            tl.kernel_send(ping);
            got = receiver->get_recv_buff(100);
        }
        ASSERT_TRUE(got) << "the port never answered ARP after the flood";
        EXPECT_LT(clock_type::now() - back, std::chrono::seconds(1))
            << "the peer took that long to reach the port";
        receiver->release_recv_buff(std::move(got));

        // Every frame offered is sent or counted as dropped, exactly; the
        // drops are the service's.
        ASSERT_TRUE(wait_until([&] { return tl.link->get_counters().send_pending == 0; }, 2000));
        const link_counters c                 = tl.link->get_counters();
        const dpdk::io_counters srv_after     = srv->get_counters();
        const dpdk::driver_counters drv_after = dpdk::get_driver_counters(PORT_ID);
        std::cout << "[ figures  ] " << r.what << ": released " << released << ", link offered " << c.offered
                  << " sent " << c.sent << " send_dropped_stalled " << c.send_dropped_stalled
                  << "; service tx_dropped_stalled +"
                  << srv_after.tx_dropped_stalled - srv_before.tx_dropped_stalled << ", driver opackets +"
                  << drv_after.opackets - drv_before.opackets << " oerrors +"
                  << drv_after.oerrors - drv_before.oerrors << std::endl;
        EXPECT_EQ(c.offered, released);
        EXPECT_EQ(c.offered, settled(c));
        EXPECT_GT(c.send_dropped_stalled, 0u);
        EXPECT_LT(c.send_dropped_stalled, c.sent) << "most of the flood went out";
        // ARP frames are the service's drops beyond the link's.
        const uint64_t srv_stalled = srv_after.tx_dropped_stalled - srv_before.tx_dropped_stalled;
        EXPECT_GE(srv_stalled, c.send_dropped_stalled);
        EXPECT_LE(srv_stalled - c.send_dropped_stalled, 64u);
        EXPECT_EQ(srv_after.tx_prepare_failed - srv_before.tx_prepare_failed, c.send_dropped_prepare);
        // What the port took is what its driver counts as sent (the tap
        // counts each refused write in oerrors, af_packet what it lost).
        const uint64_t arp_sent = (srv_after.arp_replies - srv_before.arp_replies)
            + (srv_after.arp_requests - srv_before.arp_requests);
        EXPECT_EQ(c.sent + arp_sent, drv_after.opackets - drv_before.opackets);

        // A new client sends at once (the flood's datagrams out of the
        // kernel socket's way first).
        tl.sock.drain(50);
        send_io_if::sptr again = make_plain_send_client(tl, 8);
        frame_buff::uptr frame = again->get_send_buff(1000);
        ASSERT_TRUE(frame);
        const uint32_t seq = 0xfffffff0u;
        std::memcpy(frame->data(), &seq, sizeof(seq));
        frame->set_packet_size(100);
        again->release_send_buff(std::move(frame));
        EXPECT_TRUE(kernel_gets_from(seq, 2000)) << "nothing sent after the flood";
        again.reset();
        receiver.reset();
    }
    EXPECT_LT(request_round_trip(probe).count(), 1000);
}

}} // namespace ixo::test
