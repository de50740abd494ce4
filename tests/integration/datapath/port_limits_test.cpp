// A link's largest frame is what its port carries, each way: the largest
// crosses both ways, one byte more is refused at make with what bounds the
// port; on af_packet, a kernel interface's MTU lowered under a stream
// refuses and counts what no longer fits, and the old limit comes back.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>
#include <ixo/utils/sleep.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/io_counters.hpp>
#include <rte_ethdev.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport;

namespace {

// The MTU of the rig's port kind: the tap's, or the veth pair's.
size_t rig_mtu()
{
    return rig_port_kind() == port_kind::veth ? 9000 : 1500;
}

void set_iface_mtu(const std::string& iface, size_t mtu)
{
    const std::string cmd = "ip link set dev " + iface + " mtu " + std::to_string(mtu);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

uint64_t oerrors()
{
    struct rte_eth_stats stats;
    std::memset(&stats, 0, sizeof(stats));
    rte_eth_stats_get(PORT_ID, &stats);
    return stats.oerrors;
}

} // namespace

TEST(port_limits, largest_frame_crosses_each_way_and_one_more_is_refused)
{
    dpdk::dpdk_port* port = rig().port;
    ASSERT_EQ(port->mtu(), rig_mtu());
    EXPECT_EQ(dpdk::context::get()->get_port_mtu(PORT_ID), rig_mtu()) << "what a program reads";
    const size_t largest = port->max_payload();
    ASSERT_EQ(largest, rig_mtu() - 42);

    struct size_case
    {
        const char* name;
        size_t recv_frame_size;
        size_t send_frame_size;
    };
    const size_case refused[] = {
        {"receive frame one beyond", largest + 1, largest},
        {"send frame one beyond", largest, largest + 1},
    };
    kernel_udp_socket sock(KERNEL_ADDR);
    for (const size_case& c : refused) {
        SCOPED_TRACE(c.name);
        link_params_t params   = tap_params(4);
        params.recv_frame_size = c.recv_frame_size;
        params.send_frame_size = c.send_frame_size;
        try {
            udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), params);
            ADD_FAILURE() << "made";
        } catch (const ixo::assertion_error& e) {
            EXPECT_STREQ(e.what(), "{ send_frame_size, recv_frame_size } > max_frame_size");
            const std::string all = ixo::what_with_causes(e);
            EXPECT_NE(all.find("max_frame_size=" + std::to_string(largest) + ","), std::string::npos) << all;
            // What bounds the port, and the setting that raises it.
            EXPECT_NE(all.find("Port 1 runs at MTU " + std::to_string(rig_mtu()) + ": dpdk_mtu ("),
                std::string::npos)
                << all;
        }
    }

    // The largest crosses both ways whole.
    link_params_t params     = tap_params(4);
    params.recv_frame_size   = largest;
    params.send_frame_size   = largest;
    udp_dpdk_link::sptr link = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), params);
    rig().io_srv->attach_recv_link(link);
    rig().io_srv->attach_send_link(link);
    {
        recv_io_if::sptr rx          = rig().io_srv->make_recv_client(link, 4);
        send_io_if::sptr tx          = rig().io_srv->make_send_client(link, 4);
        const std::vector<uint8_t> p = test_payload(7, largest);
        frame_buff::uptr out         = tx->get_send_buff(1000);
        ASSERT_TRUE(out);
        std::memcpy(out->data(), p.data(), p.size());
        out->set_packet_size(p.size());
        tx->release_send_buff(std::move(out));
        std::vector<uint8_t> buf(largest + 100);
        ASSERT_EQ(sock.recv(buf.data(), buf.size(), 2000), ssize_t(largest)) << "out";
        EXPECT_EQ(std::memcmp(buf.data(), p.data(), largest), 0);

        const uint16_t local = rte_be_to_cpu_16(link->get_local_port());
        sock.send_to(PORT_ADDR, local, p.data(), p.size());
        frame_buff::uptr in = rx->get_recv_buff(2000);
        ASSERT_TRUE(in) << "in";
        EXPECT_TRUE(same_bytes(*in, p));
        rx->release_recv_buff(std::move(in));
    }
    rig().io_srv->detach_send_link(link);
    rig().io_srv->detach_recv_link(link);
}

TEST(port_limits, kernel_mtu_lowered_under_a_stream_refuses_and_counts)
{
    if (rig_port_kind() != port_kind::veth)
        GTEST_SKIP() << "a tap port's MTU is its own: only af_packet carries its kernel interface's";
    dpdk::dpdk_port* port   = rig().port;
    const std::string iface = port->kernel_iface_name();
    ASSERT_FALSE(iface.empty());
    constexpr size_t LOWERED = 1500;
    constexpr size_t SIZE    = 8000; // beyond the lowered MTU's 1458
    constexpr size_t SMALL   = 1000; // within it

    kernel_udp_socket sock(KERNEL_ADDR, 0, 256 << 20);
    link_params_t params     = tap_params(64);
    params.send_frame_size   = SIZE;
    udp_dpdk_link::sptr link = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), params);
    rig().io_srv->attach_send_link(link);
    std::atomic<bool> receiving{true};
    std::atomic<size_t> received_big{0}, received_small{0};
    std::thread receiver([&] {
        std::vector<uint8_t> buf(SIZE + 100);
        while (receiving.load()) {
            const ssize_t n = sock.recv(buf.data(), buf.size(), 100);
            if (n == ssize_t(SIZE))
                ++received_big;
            else if (n == ssize_t(SMALL))
                ++received_small;
        }
    });
    const size_t mark        = rig().log.mark();
    const uint64_t oerr_from = oerrors();
    size_t offered_big = 0, offered_small = 0;
    {
        send_io_if::sptr tx = rig().io_srv->make_send_client(link, 64);
        // A stream of about 5000 frames/s for 1.5 s, the MTU lowered for the
        // middle 0.5 s; every tenth frame fits the lowered MTU.
        const auto start = std::chrono::steady_clock::now();
        bool lowered = false, restored = false;
        size_t mtu_lowered = 0;
        for (uint32_t i = 0;; ++i) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (ms > 1500)
                break;
            if (!lowered && ms > 500) {
                set_iface_mtu(iface, LOWERED);
                lowered = true;
            }
            if (mtu_lowered == 0 && ms > 750)
                mtu_lowered = dpdk::context::get()->get_port_mtu(PORT_ID);
            if (!restored && ms > 1000) {
                set_iface_mtu(iface, rig_mtu());
                restored = true;
            }
            frame_buff::uptr f = tx->get_send_buff(1000);
            ASSERT_TRUE(f);
            const size_t size = i % 10 == 0 ? SMALL : SIZE;
            std::memset(f->data(), 0x3c, size);
            f->set_packet_size(size);
            tx->release_send_buff(std::move(f));
            ++(size == SMALL ? offered_small : offered_big);
            ixo::sleep_for_monotonic(std::chrono::microseconds(200));
        }
        EXPECT_EQ(mtu_lowered, LOWERED) << "what a program read while the MTU was lowered";
    }
    ixo::sleep_for_monotonic(std::chrono::milliseconds(300));
    receiving = false;
    receiver.join();
    const link_counters c         = link->get_counters();
    const uint64_t lost_in_driver = oerrors() - oerr_from;
    rig().io_srv->detach_send_link(link);

    // Every frame is refused and counted on the link, or the port took it
    // and delivered it. Only those the port took in the moment between the
    // change of the MTU and the kernel's notice of it would be lost, and
    // without a word (af_packet's ring discards them: no oerrors either).
    EXPECT_EQ(c.sent + c.send_dropped_oversize, offered_big + offered_small);
    EXPECT_GT(c.send_dropped_oversize, 1000u) << "the lowered MTU refused too few";
    EXPECT_EQ(received_small.load(), offered_small) << "small frames pass throughout";
    const size_t unaccounted = offered_big - received_big - c.send_dropped_oversize;
    EXPECT_LE(received_big + c.send_dropped_oversize, offered_big);
    EXPECT_LE(unaccounted, 10u) << "received " << received_big << ", refused " << c.send_dropped_oversize
                                << ", lost in the driver (oerrors) " << lost_in_driver;
    std::cout << "port_limits: " << offered_big << " frames of " << SIZE << " bytes: " << received_big
              << " received, " << c.send_dropped_oversize << " refused as oversize, " << unaccounted
              << " lost before the port saw the MTU change (oerrors +" << lost_in_driver << ")\n";
    EXPECT_TRUE(rig().log.contains(mark,
        "Port 1: kernel interface " + iface
            + " now has MTU 1500: "
              "the port carries MTU 1500, and send frames of more than "
              "1458 bytes are refused and counted on their link"));
    // The old limit is back.
    EXPECT_EQ(port->mtu(), rig_mtu());
    EXPECT_EQ(port->max_payload(), rig_mtu() - 42);
}

}} // namespace ixo::test
