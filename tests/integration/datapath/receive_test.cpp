// Datagrams from a kernel UDP socket to a receive client.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <array>
#include <chrono>
#include <iostream>
#include <map>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

// Datagrams the kernel sends ahead of the client: well inside the client's
// ring and the tap's queue, so nothing is dropped for want of room.
constexpr uint32_t WINDOW = 128;

} // namespace

// Keeps a sliding window of datagrams under way and checks each against contents computed from its
// index, so a lost, swapped or damaged datagram shows at the index where it happened. Counters and
// the buffer pool are compared at the end.
TEST(receive, every_datagram_arrives_unchanged_in_order)
{
    constexpr uint32_t count = 5000;
    std::atomic<size_t> fc_calls{0};
    test_link tl(256);
    recv_io_if::sptr client        = make_counting_recv_client(tl, 256, &fc_calls);
    // Taken before the first datagram is sent, as the level the pool must return to once the
    // client is gone.
    const unsigned pool_before     = rx_pool_settled();
    const dpdk::io_counters before = rig().io_srv->get_counters();

    const auto start = std::chrono::steady_clock::now();
    uint32_t sent    = 0;
    for (uint32_t got = 0; got < count; ++got) {
        // The first round sends datagrams 0 to 127; after that, each one received makes room for
        // one more. sent never falls behind got, so the unsigned difference cannot wrap.
        while (sent < count && sent - got < WINDOW) {
            tl.kernel_send(test_payload(sent, mixed_size(sent)));
            ++sent;
        }
        frame_buff::uptr frame = client->get_recv_buff(1000);
        ASSERT_TRUE(frame) << "datagram " << got << " of " << count << " never arrived";
        const std::vector<uint8_t> expected = test_payload(got, mixed_size(got));
        ASSERT_EQ(frame->packet_size(), expected.size()) << "datagram " << got;
        ASSERT_TRUE(same_bytes(*frame, expected)) << "datagram " << got << " damaged";
        client->release_recv_buff(std::move(frame));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "[ rate     ] " << count << " datagrams in " << secs << " s: " << count / secs
              << " per second" << std::endl;

    // A timeout of 0 only looks at what is already there.
    EXPECT_FALSE(client->get_recv_buff(0)) << "more datagrams arrived than were sent";
    // Every released frame reaches the flow-control callback once.
    EXPECT_TRUE(wait_until([&] { return fc_calls.load() == count; }, 2000)) << fc_calls.load();
    // The service's counters run on from earlier tests, so only their growth since before is
    // compared with count.
    const dpdk::io_counters after = rig().io_srv->get_counters();
    EXPECT_EQ(after.rx_delivered - before.rx_delivered, count);
    EXPECT_EQ(after.rx_released - before.rx_released, count);
    // The client is destroyed before the pool is measured, so that buffers it might still hold do
    // not count as leaked.
    client.reset();
    EXPECT_EQ(rx_pool_settled(), pool_before) << "receive buffers leaked";
}

// Holds the worker still while 40 frames are released, then records the pass in which each one
// reaches the release callback.
TEST(receive, released_frames_come_back_sixteen_per_pass)
{
    constexpr size_t count = 40;
    test_link tl(64);
    pass_marker marker(tl);
    // Written on the worker: the pass in which each released frame came back.
    std::array<std::atomic<uint64_t>, count> pass_of{};
    std::atomic<size_t> calls{0};
    recv_io_if::sptr client = rig().io_srv->make_recv_client(
        tl.link, 64, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; }, tl.link, 0,
        [&](frame_buff::uptr frame, recv_link_if* link, send_link_if*) {
            const size_t i = calls.fetch_add(1);
            if (i < count)
                pass_of[i].store(marker.pass());
            // The callback receives the frame by value and so owns it; handing it back to the link
            // is its job.
            link->release_recv_buff(std::move(frame));
        });

    std::vector<frame_buff::uptr> held;
    for (uint32_t i = 0; i < count; ++i)
        tl.kernel_send(test_payload(i, 100));
    // Every frame is kept rather than released on arrival, so that all 40 can be released
    // together. The client's 64 frames leave room for that.
    while (held.size() < count) {
        frame_buff::uptr frame = client->get_recv_buff(1000);
        ASSERT_TRUE(frame) << "only " << held.size() << " datagrams arrived";
        held.push_back(std::move(frame));
    }
    // All 40 must be in the release ring before the worker looks at it.
    marker.hold();
    for (auto& frame : held)
        client->release_recv_buff(std::move(frame));
    // From here the worker runs again and finds the full backlog waiting.
    marker.release();
    ASSERT_TRUE(wait_until([&] { return calls.load() == count; }, 2000)) << calls.load();

    // The map is ordered by pass number, so the pattern built from it lists the batches in the
    // order they were handled.
    std::map<uint64_t, size_t> per_pass;
    for (auto& p : pass_of)
        ++per_pass[p.load()];
    std::vector<size_t> pattern;
    for (auto& entry : per_pass)
        pattern.push_back(entry.second);
    // 40 frames at no more than 16 per pass make two full batches and a rest of 8.
    EXPECT_EQ(pattern, (std::vector<size_t>{16, 16, 8}));
    // One pass after the other: the marker counts every pass.
    ASSERT_EQ(per_pass.size(), 3u);
    // Three passes in a row, such as 100, 101 and 102, differ by 2 from first to last; a larger
    // difference would mean that a pass in between returned nothing.
    EXPECT_EQ(per_pass.rbegin()->first - per_pass.begin()->first, 2u);
}

TEST(receive, subnet_broadcast_is_delivered_like_unicast)
{
    test_link tl(16);
    recv_io_if::sptr client            = make_counting_recv_client(tl, 16, nullptr);
    const std::vector<uint8_t> payload = test_payload(7, 300);
    // Goes through the socket directly because the destination is the subnet's broadcast address;
    // the UDP port is still the link's own.
    tl.sock.send_to("192.168.10.255", tl.local_port(), payload.data(), payload.size());
    frame_buff::uptr frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(same_bytes(*frame, payload));
    client->release_recv_buff(std::move(frame));
}

}} // namespace ixo::test
