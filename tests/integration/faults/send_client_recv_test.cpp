// A send client with a receive callback: the frames it accepts without
// taking them arrive in its free-buffer ring, also while its working set is
// complete, and the set shrinks back once it has sent them.
#include "faults_rig.hpp"
#include <gtest/gtest.h>
#include <atomic>
#include <vector>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(send_client_receive, accepted_frames_arrive_in_the_free_ring)
{
    constexpr size_t NUM_FRAMES = 4;
    constexpr uint32_t RECEIVED = 3;
    test_link tl(16);
    auto& srv = rig().io_srv;
    std::atomic<uint32_t> offered{0};
    send_io_if::sptr client = srv->make_send_client(
        tl.link, NUM_FRAMES, [](frame_buff::uptr f, send_link_if* l) { l->release_send_buff(std::move(f)); },
        nullptr, 0,
        [&](frame_buff::uptr&, recv_link_if*, send_link_if*) {
            ++offered;
            return true; // accepted, not taken: delivered through the free ring
        },
        nullptr);

    // The user holds its whole working set: the free ring is empty.
    std::vector<frame_buff::uptr> fresh;
    for (size_t i = 0; i < NUM_FRAMES; ++i) {
        fresh.push_back(client->get_send_buff(1000));
        ASSERT_TRUE(fresh.back());
    }
    const dpdk::io_counters before = srv->get_counters();
    for (uint32_t i = 0; i < RECEIVED; ++i)
        tl.kernel_send(test_payload(i, 100 + i));
    std::vector<frame_buff::uptr> received;
    for (uint32_t i = 0; i < RECEIVED; ++i) {
        received.push_back(client->get_send_buff(2000));
        ASSERT_TRUE(received.back()) << "datagram " << i << " not delivered";
        EXPECT_TRUE(same_bytes(*received.back(), test_payload(i, 100 + i))) << i;
    }
    EXPECT_EQ(RECEIVED, offered.load());
    const dpdk::io_counters after = srv->get_counters();
    EXPECT_EQ(after.drop_recv_ring_full, before.drop_recv_ring_full) << "No space in recv queue";
    EXPECT_EQ(after.rx_delivered - before.rx_delivered, RECEIVED);

    // Everything goes back (the received frames are sent, the fresh ones
    // only freed); the working set is back at its size, not beyond.
    for (auto* set : {&received, &fresh}) {
        for (frame_buff::uptr& f : *set)
            client->release_send_buff(std::move(f));
    }
    ASSERT_TRUE(wait_until(
        [&] { return srv->get_counters().tx_frames - after.tx_frames == RECEIVED + NUM_FRAMES; }, 2000));
    size_t available = 0;
    std::vector<frame_buff::uptr> again;
    while (frame_buff::uptr f = client->get_send_buff(200)) {
        again.push_back(std::move(f));
        ++available;
    }
    EXPECT_EQ(NUM_FRAMES, available);
    for (frame_buff::uptr& f : again)
        client->release_send_buff(std::move(f));
}

// The case: 8 send frames held, 30 datagrams accepted and kept, then
// all sent. The client gets only what its rings can hold when it sends it
// all (the rest is refused at the callback and counted); every frame it got
// and sends leaves, and no release is taken for a double release.
TEST(send_client_receive, every_accepted_frame_it_sends_leaves)
{
    constexpr size_t NUM_FRAMES  = 8;
    constexpr uint32_t DATAGRAMS = 30;
    constexpr size_t RING_HOLDS  = 15; // 16 slots for 8 frames, one kept free
    test_link tl(16);
    auto& srv               = rig().io_srv;
    const size_t mark       = rig().log.mark();
    send_io_if::sptr client = srv->make_send_client(
        tl.link, NUM_FRAMES, io_service::send_through_link, nullptr, 0, io_service::accept_frame, nullptr);

    std::vector<frame_buff::uptr> held;
    for (size_t i = 0; i < NUM_FRAMES; ++i) {
        held.push_back(client->get_send_buff(1000));
        ASSERT_TRUE(held.back());
        held.back()->set_packet_size(10);
    }
    const dpdk::io_counters before  = srv->get_counters();
    const link_counters link_before = tl.link->get_counters();
    for (uint32_t i = 0; i < DATAGRAMS; ++i)
        tl.kernel_send(test_payload(i, 100));
    ASSERT_TRUE(
        wait_until([&] { return srv->get_counters().rx_frames - before.rx_frames >= DATAGRAMS; }, 2000));
    while (frame_buff::uptr f = client->get_send_buff(200))
        held.push_back(std::move(f));
    const size_t accepted = held.size() - NUM_FRAMES;
    EXPECT_EQ(accepted, RING_HOLDS - NUM_FRAMES);
    const dpdk::io_counters after = srv->get_counters();
    EXPECT_EQ(after.drop_recv_ring_full - before.drop_recv_ring_full, DATAGRAMS - accepted);
    EXPECT_EQ(tl.link->get_counters().recv_dropped_ring_full - link_before.recv_dropped_ring_full,
        DATAGRAMS - accepted);

    for (frame_buff::uptr& f : held)
        client->release_send_buff(std::move(f));
    EXPECT_EQ(tl.sock.drain(500), held.size()) << "frames the client accepted were lost";
    EXPECT_FALSE(rig().log.contains(mark, "Client ring full", 100));
}

}} // namespace ixo::test
