// The clients' burst calls against a kernel socket: frames taken and handed
// over up to 16 at a time travel exactly as the per-frame calls carry them.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport;

namespace {

// Frames in flight ahead of the far side: well inside the rings and the tap.
constexpr uint32_t WINDOW = 128;
constexpr size_t BURST    = 16;

} // namespace

// Bursts of empty frames filled and handed over in one call each (a null
// entry among them skipped) reach the kernel unchanged and in order.
TEST(burst_calls, send_bursts_reach_the_kernel_in_order)
{
    constexpr uint32_t count = 3000;
    test_link tl(64);
    send_io_if::sptr client        = make_plain_send_client(tl, 64);
    const dpdk::io_counters before = rig().io_srv->get_counters();
    std::vector<uint8_t> buf(65536); // any datagram of either port kind
    uint32_t sent = 0;
    for (uint32_t got = 0; got < count; ++got) {
        while (sent < count && sent - got + BURST <= WINDOW) {
            frame_buff* frames[BURST + 1] = {};
            const size_t want             = std::min<size_t>(BURST, count - sent);
            const size_t n                = client->get_send_buffs(frames, want, 1000);
            ASSERT_GE(n, 1u) << "no free buffer for frame " << sent;
            ASSERT_LE(n, want);
            for (size_t i = 0; i < n; ++i) {
                const std::vector<uint8_t> bytes =
                    test_payload(sent + uint32_t(i), mixed_size(sent + uint32_t(i) + 1));
                std::memcpy(frames[i]->data(), bytes.data(), bytes.size());
                frames[i]->set_packet_size(bytes.size());
            }
            // A null in the middle of a burst is no frame and is skipped.
            std::memmove(frames + 2, frames + 1, (n - 1) * sizeof(frames[0]));
            frames[1] = nullptr;
            client->release_send_buffs(frames, n + 1);
            sent += uint32_t(n);
        }
        const ssize_t len = tl.sock.recv(buf.data(), buf.size(), 1000);
        ASSERT_GE(len, 0) << "datagram " << got << " never reached the kernel";
        const std::vector<uint8_t> expected = test_payload(got, mixed_size(got + 1));
        ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), expected) << "datagram " << got;
    }
    EXPECT_EQ(tl.sock.drain(50), 0u);
    EXPECT_EQ(rig().io_srv->get_counters().tx_frames - before.tx_frames, count);
}

// Received frames taken and given back in bursts: every datagram once, in
// order, and every frame reaches the flow-control callback, none leaked.
TEST(burst_calls, receive_bursts_arrive_in_order_and_every_frame_comes_back)
{
    constexpr uint32_t count = 5000;
    std::atomic<size_t> fc_calls{0};
    test_link tl(256);
    recv_io_if::sptr client        = make_counting_recv_client(tl, 256, &fc_calls);
    const unsigned pool_before     = rx_pool_settled();
    const dpdk::io_counters before = rig().io_srv->get_counters();
    uint32_t sent = 0, got = 0;
    while (got < count) {
        while (sent < count && sent - got < WINDOW) {
            tl.kernel_send(test_payload(sent, mixed_size(sent)));
            ++sent;
        }
        frame_buff* frames[BURST] = {};
        const size_t n            = client->get_recv_buffs(frames, BURST, 1000);
        ASSERT_GE(n, 1u) << "datagram " << got << " of " << count << " never arrived";
        ASSERT_LE(got + n, sent) << "more datagrams arrived than were sent";
        for (size_t i = 0; i < n; ++i, ++got) {
            const std::vector<uint8_t> expected = test_payload(got, mixed_size(got));
            ASSERT_EQ(frames[i]->packet_size(), expected.size()) << "datagram " << got;
            ASSERT_TRUE(same_bytes(*frames[i], expected)) << "datagram " << got << " damaged";
        }
        client->release_recv_buffs(frames, n);
    }
    frame_buff* extra[BURST];
    EXPECT_EQ(client->get_recv_buffs(extra, BURST, 0), 0u) << "more datagrams arrived than were sent";
    EXPECT_TRUE(wait_until([&] { return fc_calls.load() == count; }, 2000)) << fc_calls.load();
    const dpdk::io_counters after = rig().io_srv->get_counters();
    EXPECT_EQ(after.rx_delivered - before.rx_delivered, count);
    EXPECT_EQ(after.rx_released - before.rx_released, count);
    client.reset();
    EXPECT_EQ(rx_pool_settled(), pool_before) << "receive buffers leaked";
}

}} // namespace ixo::test
