// The counters a program reads through the public API: the service's by
// name, and per link what it received, sent and dropped with the reason.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/io_counters.hpp>
#include <ixolib/transport/udp_link.hpp>
#include <cstring>
#include <string>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport;
using transport::dpdk::udp_link;

namespace {

// Searches a fresh snapshot on each call, so two calls may see different values. An unknown name
// records a failure and yields 0, but the test goes on.
uint64_t named_counter(const io_service& srv, const std::string& name)
{
    for (const dpdk::io_counter& c : dpdk::get_counters(srv).by_name()) {
        if (name == c.name)
            return c.value;
    }
    ADD_FAILURE() << "no counter " << name;
    return 0;
}

} // namespace

TEST(counters, service_by_name_and_link_by_reason)
{
    io_service::sptr srv        = dpdk::context::get()->get_io_service(PORT_ID);
    const dpdk::io_counters all = dpdk::get_counters(*srv);
    EXPECT_EQ(named_counter(*srv, "rx_frames") >= all.rx_frames, true);
    EXPECT_FALSE(std::string(all.by_name().back().description).empty());

    kernel_udp_socket sock(KERNEL_ADDR);
    link_params_t params   = tap_params(4);
    params.send_frame_size = 100;
    params.recv_frame_size = 100;
    udp_link link          = udp_link::make(PORT_ID, KERNEL_ADDR, std::to_string(sock.port()), "0", params);
    srv->attach_recv_link(link);
    srv->attach_send_link(link);
    const uint64_t oversize_before = named_counter(*srv, "tx_dropped_oversize");
    {
        // Declines every frame: each is dropped as "no receiver".
        recv_io_if::sptr declining = srv->make_recv_client(
            link, 4, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return false; });
        const std::vector<uint8_t> p = test_payload(0, 20);
        sock.send_to(PORT_ADDR, link.local_port(), p.data(), p.size());
        EXPECT_TRUE(wait_until([&] { return link.get_counters().recv_dropped_no_receiver == 1; }, 2000));
    }
    recv_io_if::sptr rx = srv->make_recv_client(link, 4);
    send_io_if::sptr tx = srv->make_send_client(link, 4);
    // Four received and held fill the client; the fifth finds its ring full.
    std::vector<frame_buff::uptr> held;
    for (uint32_t i = 1; i <= 5; ++i) {
        const std::vector<uint8_t> p = test_payload(i, 20);
        sock.send_to(PORT_ADDR, link.local_port(), p.data(), p.size());
    }
    while (frame_buff::uptr f = rx->get_recv_buff(300))
        held.push_back(std::move(f));
    EXPECT_EQ(held.size(), 4u);
    EXPECT_TRUE(wait_until([&] { return link.get_counters().recv_dropped_ring_full == 1; }, 2000));
    for (frame_buff::uptr& f : held)
        rx->release_recv_buff(std::move(f));
    // Datagrams beyond the receive frame size are dropped under a reason of
    // their own, never delivered into a frame sized from it; one that fits
    // comes after them.
    const uint64_t rx_oversize_before = named_counter(*srv, "drop_recv_oversize");
    for (size_t size : {size_t(101), max_frame(), size_t(100)}) {
        const std::vector<uint8_t> p = test_payload(uint32_t(size), size);
        sock.send_to(PORT_ADDR, link.local_port(), p.data(), p.size());
    }
    frame_buff::uptr fits = rx->get_recv_buff(2000);
    ASSERT_TRUE(fits);
    EXPECT_TRUE(same_bytes(*fits, test_payload(100, 100)));
    rx->release_recv_buff(std::move(fits));
    EXPECT_FALSE(rx->get_recv_buff(100));
    EXPECT_EQ(link.get_counters().recv_dropped_oversize, 2u);
    EXPECT_EQ(named_counter(*srv, "drop_recv_oversize"), rx_oversize_before + 2);
    // Two frames sent, one beyond the send frame size dropped.
    for (size_t size : {size_t(10), size_t(101), size_t(100)}) {
        frame_buff::uptr f = tx->get_send_buff(1000);
        ASSERT_TRUE(f);
        std::memset(f->data(), 0x11, std::min<size_t>(size, 100));
        f->set_packet_size(size);
        tx->release_send_buff(std::move(f));
    }
    EXPECT_EQ(sock.drain(300), 2u);
    const link_counters c = link.get_counters();
    EXPECT_EQ(c.received, 5u);
    EXPECT_EQ(c.sent, 2u);
    EXPECT_EQ(c.send_dropped_oversize, 1u);
    EXPECT_EQ(c.send_dropped_stalled, 0u);
    EXPECT_EQ(c.send_dropped_prepare, 0u);
    EXPECT_EQ(c.send_dropped_wrong_thread, 0u);
    EXPECT_EQ(c.offered, 3u) << "offered = sent + pending + drops";
    EXPECT_EQ(c.send_pending, 0u);
    EXPECT_EQ(named_counter(*srv, "tx_dropped_oversize"), oversize_before + 1);
    EXPECT_EQ(c.by_name().size(), 11u);
    EXPECT_EQ(c.by_name()[0].first, "received");
    rx.reset();
    tx.reset();
    srv->detach_send_link(link);
    srv->detach_recv_link(link);
}

}} // namespace ixo::test
