// A round trip: the kernel sends, a receive client takes each datagram and a
// send client on the same link sends it back.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <cstring>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(echo, every_datagram_comes_back_unchanged)
{
    constexpr uint32_t count  = 2000;
    constexpr uint32_t window = 64;
    test_link tl(128);
    recv_io_if::sptr rx         = make_counting_recv_client(tl, 128, nullptr);
    send_io_if::sptr tx         = make_plain_send_client(tl, 128);
    const unsigned pool_before  = rx_pool_settled();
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

}} // namespace ixo::test
