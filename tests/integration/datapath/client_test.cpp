// Client waits and client disconnection with frames still in its rings.
#include "datapath_rig.hpp"
#include "transport/service/client_state.hpp"
#include <ixo/utils/sleep.hpp>
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Runs a wait without limit on a thread of its own. A wait that never ends
// cannot be called off, so past the deadline the test program stops with
// the reason rather than hang until the suite's timeout.
frame_buff::uptr bounded_wait(const std::function<frame_buff::uptr()>& wait, const char* what)
{
    auto result = std::async(std::launch::async, wait);
    if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        std::cerr << "FATAL: " << what << " never returned: the client was not woken" << std::endl;
        std::abort();
    }
    return result.get();
}

} // namespace

TEST(client, recv_timeouts)
{
    test_link tl(16);
    recv_io_if::sptr client = make_counting_recv_client(tl, 16, nullptr);

    auto start = clock_type::now();
    EXPECT_FALSE(client->get_recv_buff(0));
    EXPECT_LT(ms_since(start), 50.0) << "timeout 0 waited";

    start = clock_type::now();
    EXPECT_FALSE(client->get_recv_buff(10));
    const double waited = ms_since(start);
    EXPECT_GE(waited, 10.0);
    EXPECT_LT(waited, 200.0);

    // A wait that timed out leaves the client able to wait again: the next
    // frame still wakes it.
    std::thread sender([&] {
        ixo::sleep_for_monotonic(std::chrono::milliseconds(50));
        tl.kernel_send(test_payload(1, 10));
    });
    start                    = clock_type::now();
    frame_buff::uptr frame   = bounded_wait([&] { return client->get_recv_buff(-1); }, "get_recv_buff(-1)");
    const double until_frame = ms_since(start);
    sender.join();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(same_bytes(*frame, test_payload(1, 10)));
    EXPECT_GE(until_frame, 40.0) << "returned before the frame was sent";
    client->release_recv_buff(std::move(frame));
}

TEST(client, send_waits_for_a_free_buffer)
{
    test_link tl(2);
    send_io_if::sptr client = make_plain_send_client(tl, 2);
    std::vector<frame_buff::uptr> held;
    // The free buffers are there as soon as the client exists.
    while (frame_buff::uptr frame = client->get_send_buff(0))
        held.push_back(std::move(frame));
    ASSERT_EQ(held.size(), 2u) << "the working set is the client's frame count";
    EXPECT_TRUE(client->wait_for_dest_ready(max_frame(), 0));

    // Sending one frame gives a fresh buffer back, which wakes the waiter.
    std::thread user([&] {
        ixo::sleep_for_monotonic(std::chrono::milliseconds(50));
        std::memset(held[0]->data(), 0x5a, 10);
        held[0]->set_packet_size(10);
        client->release_send_buff(std::move(held[0]));
    });
    const auto start       = clock_type::now();
    frame_buff::uptr fresh = bounded_wait([&] { return client->get_send_buff(-1); }, "get_send_buff(-1)");
    const double waited    = ms_since(start);
    user.join();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->packet_size(), 0u);
    EXPECT_GE(waited, 40.0);
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(tl.sock.recv(buf.data(), buf.size(), 1000), 10);
    client->release_send_buff(std::move(fresh));
    client->release_send_buff(std::move(held[1]));
}

// A sender that fills its frames, then asks for each next one with a short
// deadline, as a streaming user does, with the port kind's largest frames: a wait returns null only when no
// buffer was free, never while fresh ones wait in the client's ring.
TEST(client, timed_send_waits_get_a_buffer_whenever_one_is_free)
{
    struct
    {
        const char* what;
        size_t num_frames;
        int timeout_ms;
    } rows[] = {
        {"511 frames, 1 ms waits", 511, 1},
        {"64 frames, 1 ms waits", 64, 1},
        {"511 frames, 10 ms waits", 511, 10},
    };
    // Buffers the worker may put into the ring in one pass, after the
    // wait's last look.
    constexpr unsigned ONE_PASS = 16;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_link tl(r.num_frames);
        send_io_if::sptr client = make_plain_send_client(tl, r.num_frames);
        struct rte_ring* ring   = dpdk::state_of(dynamic_cast<dpdk_send_io&>(*client)).rings.to_client();
        unsigned nulls = 0, most_free = 0;
        constexpr unsigned CALLS = 3000;
        for (uint32_t i = 0; i < CALLS; ++i) {
            frame_buff::uptr frame = client->get_send_buff(r.timeout_ms);
            if (!frame) {
                ++nulls;
                most_free = std::max(most_free, rte_ring_count(ring));
                continue;
            }
            std::memset(frame->data(), 0x5a, max_frame());
            frame->set_packet_size(max_frame());
            client->release_send_buff(std::move(frame));
        }
        std::cout << "[ figures  ] " << r.what << ": " << nulls << " of " << CALLS << " waits null, at most "
                  << most_free << " buffers free after one" << std::endl;
        EXPECT_LE(most_free, ONE_PASS) << nulls << " of " << CALLS << " waits returned null, once with "
                                       << most_free << " free buffers in the ring";
        tl.sock.drain(10);
    }
}

TEST(client, destroyed_recv_client_gives_undelivered_frames_back)
{
    test_link tl(16);
    const unsigned pool_before = rx_pool_settled();
    const uint64_t delivered   = rig().io_srv->get_counters().rx_delivered;
    recv_io_if::sptr client    = make_counting_recv_client(tl, 16, nullptr);
    for (uint32_t i = 0; i < 3; ++i)
        tl.kernel_send(test_payload(i, 500));
    ASSERT_TRUE(wait_until([&] { return rig().io_srv->get_counters().rx_delivered - delivered == 3; }, 1000));
    // One taken and given back but not yet returned is fine too; the
    // others sit in the delivery ring.
    frame_buff::uptr frame = client->get_recv_buff(0);
    ASSERT_TRUE(frame);
    client->release_recv_buff(std::move(frame));
    client.reset();
    EXPECT_EQ(rx_pool_settled(), pool_before) << "frames of the destroyed client leaked";
}

TEST(client, destroyed_send_client_sends_its_filled_frames)
{
    test_link tl(16);
    send_io_if::sptr client = make_plain_send_client(tl, 16, [](size_t) { return false; });
    for (uint32_t i = 0; i < 2; ++i) {
        frame_buff::uptr frame = client->get_send_buff(1000);
        ASSERT_TRUE(frame);
        const std::vector<uint8_t> bytes = test_payload(i, 333);
        std::memcpy(frame->data(), bytes.data(), bytes.size());
        frame->set_packet_size(bytes.size());
        client->release_send_buff(std::move(frame));
    }
    std::vector<uint8_t> buf(2048);
    EXPECT_LT(tl.sock.recv(buf.data(), buf.size(), 50), 0) << "held back by fc_cb, yet sent";
    client.reset();
    for (uint32_t i = 0; i < 2; ++i) {
        const ssize_t n = tl.sock.recv(buf.data(), buf.size(), 1000);
        ASSERT_EQ(n, 333) << "frame " << i << " was not sent at disconnection";
        buf.resize(333);
        EXPECT_EQ(buf, test_payload(i, 333));
        buf.resize(2048);
    }
    EXPECT_EQ(tl.sock.drain(50), 0u) << "the empty free buffers were sent too";
}

}} // namespace ixo::test
