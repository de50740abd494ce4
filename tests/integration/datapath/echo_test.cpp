// A round trip: the kernel sends, a receive client takes each datagram and a
// send client on the same link sends it back.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/udp_link.hpp>
#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(echo, every_datagram_comes_back_unchanged)
{
    constexpr uint32_t count  = 2000;
    constexpr uint32_t window = 64;
    test_link tl(128);
    recv_io_if::sptr rx        = make_counting_recv_client(tl, 128, nullptr);
    send_io_if::sptr tx        = make_plain_send_client(tl, 128);
    const unsigned pool_before = rx_pool_settled();
    // Sizes from 1: an empty frame is freed, not sent back.
    auto size_of = [](uint32_t seq) { return mixed_size(seq + 1); };

    uint32_t sent = 0, echoed = 0;
    std::vector<uint8_t> buf(max_frame() + 1);
    for (uint32_t back = 0; back < count; ++back) {
        while (sent < count && sent - back < window) {
            tl.kernel_send(test_payload(sent, size_of(sent)));
            ++sent;
        }
        // Echo whatever has arrived, then collect one reply.
        while (echoed < sent) {
            frame_buff::uptr in = rx->get_recv_buff(echoed == back ? 1000 : 0);
            if (!in)
                break;
            frame_buff::uptr out = tx->get_send_buff(1000);
            ASSERT_TRUE(out) << "no send buffer for datagram " << echoed;
            std::memcpy(out->data(), in->data(), in->packet_size());
            out->set_packet_size(in->packet_size());
            tx->release_send_buff(std::move(out));
            rx->release_recv_buff(std::move(in));
            ++echoed;
        }
        ASSERT_GT(echoed, back) << "datagram " << back << " never reached the client";
        const ssize_t n = tl.sock.recv(buf.data(), buf.size(), 1000);
        ASSERT_GE(n, 0) << "echo of datagram " << back << " never came back";
        const std::vector<uint8_t> expected = test_payload(back, size_of(back));
        ASSERT_EQ(static_cast<size_t>(n), expected.size()) << "datagram " << back;
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin())) << "datagram " << back;
    }
    EXPECT_EQ(tl.sock.drain(50), 0u);
    rx.reset();
    tx.reset();
    EXPECT_EQ(rx_pool_settled(), pool_before);
}

using transport::dpdk::context;
using transport::dpdk::udp_link;

// A link made without a remote port takes datagrams from any port of its
// remote address; each frame names its sender as recvfrom would, and the
// link answers whichever port it is told to: two kernel sockets, two
// answers, each back at its own port.
TEST(echo, a_link_without_remote_port_answers_each_sender)
{
    io_service::sptr srv = context::get()->get_io_service(PORT_ID);
    kernel_udp_socket a(KERNEL_ADDR), b(KERNEL_ADDR);
    udp_link link = udp_link::make(PORT_ID, KERNEL_ADDR, "0", "0", tap_params(8));
    EXPECT_EQ(link.remote_port(), 0);
    srv->attach_recv_link(link);
    {
        recv_io_if::sptr rx = srv->make_recv_client(link);
        send_io_if::sptr tx;
        for (kernel_udp_socket* sock : {&a, &b}) {
            const std::vector<uint8_t> p = test_payload(sock->port(), 100);
            sock->send_to(PORT_ADDR, link.local_port(), p.data(), p.size());
            frame_buff::uptr in = rx->get_recv_buff(2000);
            ASSERT_TRUE(in);
            const datagram_source from = in->source();
            EXPECT_EQ(from.ipv4, inet_addr(KERNEL_ADDR));
            EXPECT_EQ(ntohs(from.port), sock->port());
            EXPECT_TRUE(same_bytes(*in, p));
            link.set_remote_port(ntohs(from.port));
            if (!tx) {
                srv->attach_send_link(link); // now that it has a port to send to
                tx = srv->make_send_client(link);
            }
            frame_buff::uptr out = tx->get_send_buff(2000);
            ASSERT_TRUE(out);
            std::memcpy(out->data(), in->data(), in->packet_size());
            out->set_packet_size(in->packet_size());
            rx->release_recv_buff(std::move(in));
            tx->release_send_buff(std::move(out));
            std::vector<uint8_t> buf(2048);
            EXPECT_EQ(sock->recv(buf.data(), buf.size(), 2000), ssize_t(p.size())) << "no answer at its port";
        }
        EXPECT_EQ(link.remote_port(), b.port());
    }
    srv->detach_send_link(link);
    srv->detach_recv_link(link);
}

}} // namespace ixo::test
