// One worker serving two ports: a receive callback on port 0 sends on port 1.
// Each frame it releases joins port 1's transmit stage (not port 0's, which
// the worker is serving at that moment), so the frames leave in order and
// none is sent at once with a bounded spin on the worker. Runs in a rig of
// its own whose two ports share one lcore.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk_io_service_client.hpp>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(shared_worker, frame_sent_from_another_ports_callback_reaches_its_stage_in_order)
{
    constexpr uint16_t OTHER_PORT    = 0;
    constexpr const char* OTHER_PEER = "192.168.20.2";
    constexpr const char* OTHER_ADDR = "192.168.20.1";
    constexpr uint32_t DATAGRAMS     = 200;
    dpdk::dpdk_ctx& ctx              = *rig().ctx;
    if (ctx.get_io_service(OTHER_PORT) != ctx.get_io_service(PORT_ID))
        GTEST_SKIP() << "needs ports 0 and 1 on one lcore (--port-set 1:dpdk_lcore=1)";
    auto& srv = rig().io_srv;

    kernel_udp_socket in_sock(OTHER_PEER);   // sends to port 0
    kernel_udp_socket out_sock(KERNEL_ADDR); // receives from port 1
    udp_dpdk_link::sptr in_link =
        udp_dpdk_link::make(OTHER_PORT, OTHER_PEER, std::to_string(in_sock.port()), "0", tap_params(64));
    udp_dpdk_link::sptr out_link =
        udp_dpdk_link::make(KERNEL_ADDR, std::to_string(out_sock.port()), tap_params(64));
    srv->attach_recv_link(in_link);
    srv->attach_send_link(out_link);

    // On the worker, in port 0's receive step: forward the datagram's
    // sequence number through port 1, then decline it.
    std::atomic<uint32_t> forwarded{0};
    std::atomic<uint32_t> no_buffer{0};
    recv_io_if::sptr client =
        srv->make_recv_client(in_link, 16, [&](frame_buff::uptr& in, recv_link_if*, send_link_if*) {
            frame_buff::uptr out = out_link->get_send_buff(0);
            if (!out) {
                ++no_buffer;
                return false;
            }
            std::memcpy(out->data(), in->data(), in->packet_size());
            out->set_packet_size(in->packet_size());
            out_link->release_send_buff(std::move(out));
            ++forwarded;
            return false;
        });

    const uint16_t in_port = rte_be_to_cpu_16(in_link->get_local_port());
    auto send_seq          = [&](uint32_t seq) {
        uint8_t p[64] = {};
        std::memcpy(p, &seq, sizeof(seq));
        in_sock.send_to(OTHER_ADDR, in_port, p, sizeof(p));
    };
    // The kernel resolves the port first (and may drop what it queued
    // meanwhile): one datagram through before the series.
    ASSERT_TRUE(wait_until(
        [&] {
            send_seq(0);
            return forwarded.load() > 0;
        },
        3000));
    std::vector<uint8_t> buf(2048);
    while (out_sock.recv(buf.data(), buf.size(), 200) >= 0) {
    }
    const uint32_t before = forwarded.load();
    for (uint32_t seq = 1; seq <= DATAGRAMS; ++seq)
        send_seq(seq);
    uint32_t received = 0;
    uint32_t last     = 0;
    for (;;) {
        const ssize_t n = out_sock.recv(buf.data(), buf.size(), 1000);
        if (n < 0)
            break;
        uint32_t seq = 0;
        ASSERT_EQ(size_t(n), 64u);
        std::memcpy(&seq, buf.data(), sizeof(seq));
        ASSERT_GT(seq, last) << "datagram " << seq << " after " << last;
        last = seq;
        ++received;
    }
    EXPECT_EQ(received, forwarded.load() - before) << no_buffer.load() << " without a buffer";
    EXPECT_GE(received, DATAGRAMS * 9 / 10);
    EXPECT_EQ(out_link->get_num_direct_sends(), 0u) << "frames released on the worker missed their stage";
    EXPECT_EQ(out_link->get_counters().sent, forwarded.load());

    client.reset();
    srv->detach_send_link(out_link);
    srv->detach_recv_link(in_link);
}

// The service of both ports still takes one client's links from one port
// only: its frames are told apart by local UDP port.
TEST(shared_worker, one_client_for_links_of_two_ports_is_refused_naming_the_link)
{
    constexpr uint16_t OTHER_PORT    = 0;
    constexpr const char* OTHER_PEER = "192.168.20.2";
    dpdk::dpdk_ctx& ctx              = *rig().ctx;
    if (ctx.get_io_service(OTHER_PORT) != ctx.get_io_service(PORT_ID))
        GTEST_SKIP() << "needs ports 0 and 1 on one lcore (--port-set 1:dpdk_lcore=1)";
    auto& srv                 = rig().io_srv;
    udp_dpdk_link::sptr here  = udp_dpdk_link::make(KERNEL_ADDR, "49600", tap_params(8));
    udp_dpdk_link::sptr there = udp_dpdk_link::make(OTHER_PORT, OTHER_PEER, "49600", "0", tap_params(8));
    srv->attach_recv_link(here);
    srv->attach_recv_link(there);
    try {
        make_recv_client(*srv, {here, there}, 8, io_service::accept_frame, io_service::release_to_link);
        ADD_FAILURE() << "no error";
    } catch (const ixo::value_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("make_recv_client: the link to " + std::string(OTHER_PEER)
                      + ":49600 (local UDP port " + std::to_string(rte_be_to_cpu_16(there->get_local_port()))
                      + " on port 0) is not on port " + std::to_string(PORT_ID) + " of the first link"),
            std::string::npos)
            << what;
    }
    srv->detach_recv_link(here);
    srv->detach_recv_link(there);
}

}} // namespace ixo::test
