// The I/O clients' parts that need no worker: ring sizes and names, creation
// and clean-up of rings and requests, and the wait protocol on the standing
// request, driven by a stand-in for the worker's wake-up.
#include "transport/service/client_state.hpp"
#include "transport/udp_dpdk_link.hpp"
#include "log_capture.hpp"
#include "must_finish.hpp"
#include "race_cpus.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_ring.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport;
using namespace ixo::transport::dpdk;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Frames are only carried, never read, on this path: plain tokens do.
frame_buff* token(uintptr_t n)
{
    return reinterpret_cast<frame_buff*>(n);
}

long elapsed_ms(steady_clock::time_point since)
{
    return long(std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count());
}

// DPDK heap blocks in use: a leaked request shows here.
size_t heap_allocs()
{
    size_t total = 0;
    for (unsigned s = 0; s < rte_socket_count(); ++s) {
        rte_malloc_socket_stats st;
        if (rte_malloc_get_socket_stats(rte_socket_id_by_idx(s), &st) == 0)
            total += st.alloc_count;
    }
    return total;
}

// What the worker does after putting a frame into a client's ring, until
// the mutex is free (the worker retries on later passes).
void worker_wake_retrying(standing_request& w)
{
    while (!w.wake())
        std::this_thread::yield();
}

bool is_done(wait_req* w)
{
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->done;
}

// One ring and a standing request, as a receive client has them.
class take_frame_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        allocs_before = heap_allocs();
        rings         = client_rings(true, 200, next_id++, 7);
        standing      = std::make_unique<standing_request>(true, &io_if);
        ring          = rings.to_client();
        waiter        = standing->get();
    }
    void TearDown() override
    {
        standing.reset();
        rings = client_rings();
        EXPECT_EQ(heap_allocs(), allocs_before) << "rings or requests leaked";
    }

    frame_buff* take_frame(rte_ring* r, wait_req*, int32_t timeout_ms)
    {
        return standing->take_frame(r, timeout_ms);
    }
    bool worker_wake(wait_req*) { return standing->wake(); }
    void worker_wake_retrying(wait_req*) { test::worker_wake_retrying(*standing); }

    // A lost wake-up fails the test with a line instead of hanging it.
    const finish_guard guard = finish_guard::for_this_test(60);
    static uint16_t next_id;
    size_t allocs_before = 0;
    dpdk_io_if io_if{true, nullptr, nullptr, {}};
    client_rings rings;
    std::unique_ptr<standing_request> standing;
    rte_ring* ring   = nullptr;
    wait_req* waiter = nullptr;
};

uint16_t take_frame_test::next_id = 0;

} // namespace

TEST(io_client, ring_size_is_next_power_of_two_above_frame_count)
{
    const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 4}, {7, 8}, {8, 16}, {511, 512},
        {512, 1024}, {1023, 1024}, {(size_t(1) << 30) - 1, size_t(1) << 30}};
    for (const auto& c : cases)
        EXPECT_EQ(client_ring_size(c.first), c.second) << c.first;
    // No DPDK ring is larger than 2^30 slots.
    EXPECT_THROW(client_ring_size(size_t(1) << 30), ixo::value_error);
    EXPECT_THROW(client_ring_size(SIZE_MAX), ixo::value_error);
}

TEST(io_client, ring_names)
{
    EXPECT_EQ(client_ring_name(true, false, 0, 3), "rx0-3");
    EXPECT_EQ(client_ring_name(true, true, 0, 3), "~rx0-3");
    EXPECT_EQ(client_ring_name(false, false, 0, 3), "tx0-3");
    EXPECT_EQ(client_ring_name(false, true, 0, 3), "~tx0-3");
    EXPECT_EQ(client_ring_name(true, true, 65535, 65535), "~rx65535-65535");
}

// Both rings single-producer/single-consumer with room for every frame, the
// standing request armed for nobody, the disconnect request ready.
TEST(io_client, parts_as_a_client_needs_them)
{
    const size_t before = heap_allocs();
    dpdk_io_if data(true, nullptr, nullptr, {});
    for (const bool is_recv : {true, false}) {
        {
            client_rings rings(is_recv, 0, 3, 511);
            standing_request waiter(is_recv, &data);
            wait_req_ptr disconnect = make_disconnect_request(&data);
            for (rte_ring* r : {rings.to_client(), rings.to_worker()}) {
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(rte_ring_get_size(r), 512u);
                EXPECT_EQ(rte_ring_get_capacity(r), 511u);
                EXPECT_EQ(rte_ring_get_prod_sync_type(r), RTE_RING_SYNC_ST);
                EXPECT_EQ(rte_ring_get_cons_sync_type(r), RTE_RING_SYNC_ST);
            }
            EXPECT_STREQ(rings.to_client()->name, is_recv ? "rx0-3" : "tx0-3");
            EXPECT_STREQ(rings.to_worker()->name, is_recv ? "~rx0-3" : "~tx0-3");
            EXPECT_EQ(waiter.get()->reason, is_recv ? REASON_RX : REASON_TX_BUF);
            EXPECT_EQ(waiter.get()->data, &data);
            EXPECT_EQ(waiter.get()->refs.load(), 1);
            EXPECT_TRUE(waiter.get()->done);
            EXPECT_EQ(disconnect->reason, REASON_XPORT_DISCONNECT);
            EXPECT_EQ(disconnect->data, &data);

            // The owner moves; the rings go with the last owner.
            client_rings moved = std::move(rings);
            EXPECT_EQ(rings.to_client(), nullptr);
            EXPECT_STREQ(moved.to_client()->name, is_recv ? "rx0-3" : "tx0-3");
        }
        EXPECT_EQ(rte_ring_lookup(is_recv ? "rx0-3" : "tx0-3"), nullptr);
    }
    EXPECT_EQ(heap_allocs(), before);
}

// A ring name already taken fails the construction with a clear error and
// leaves nothing behind.
TEST(io_client, ring_clash_leaks_nothing)
{
    for (const char* taken : {"rx9-9", "~rx9-9"}) {
        rte_ring* squatter = rte_ring_create(taken, 8, SOCKET_ID_ANY, 0);
        ASSERT_NE(squatter, nullptr);
        const size_t before = heap_allocs();
        try {
            client_rings rings(true, 9, 9, 15);
            ADD_FAILURE() << taken;
        } catch (const ixo::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(taken), std::string::npos) << e.what();
        }
        EXPECT_EQ(heap_allocs(), before) << taken;
        rte_ring_free(squatter);
        EXPECT_EQ(rte_ring_lookup("rx9-9"), nullptr);
        EXPECT_EQ(rte_ring_lookup("~rx9-9"), nullptr);
    }
}

// Frames come out in ring order; timeout 0 never touches the request.
TEST_F(take_frame_test, no_wait_takes_in_order_or_returns_null)
{
    const auto t0 = steady_clock::now();
    EXPECT_EQ(take_frame(ring, waiter, 0), nullptr);
    EXPECT_LT(elapsed_ms(t0), 5);
    EXPECT_TRUE(is_done(waiter));
    EXPECT_EQ(waiter->refs.load(), 1);

    for (uintptr_t i = 1; i <= 3; ++i)
        ASSERT_EQ(rte_ring_enqueue(ring, token(i)), 0);
    for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_EQ(take_frame(ring, waiter, i == 2 ? -1 : 10), token(i));
    EXPECT_EQ(take_frame(ring, waiter, 0), nullptr);
    EXPECT_EQ(waiter->refs.load(), 1);
}

// A timed-out wait leaves the request armed with the worker's reference;
// waiting again does not count that reference twice, and the worker's next
// completion balances it.
TEST_F(take_frame_test, timeout_leaves_request_armed_once)
{
    for (int round = 0; round < 3; ++round) {
        const auto t0 = steady_clock::now();
        EXPECT_EQ(take_frame(ring, waiter, 10), nullptr);
        const long took = elapsed_ms(t0);
        EXPECT_GE(took, 10);
        EXPECT_LT(took, 500);
        EXPECT_FALSE(is_done(waiter));
        EXPECT_EQ(waiter->refs.load(), 2) << "round " << round;
    }
    ASSERT_EQ(rte_ring_enqueue(ring, token(1)), 0);
    ASSERT_TRUE(worker_wake(waiter));
    EXPECT_TRUE(is_done(waiter));
    EXPECT_EQ(waiter->refs.load(), 1);
    EXPECT_EQ(take_frame(ring, waiter, 0), token(1));
}

// Destroying a client whose last wait timed out frees its request (checked
// by the fixture's heap count).
TEST_F(take_frame_test, armed_request_is_freed_with_the_client)
{
    EXPECT_EQ(take_frame(ring, waiter, 1), nullptr);
    EXPECT_EQ(waiter->refs.load(), 2);
}

// Waiting without limit returns once the worker delivers and wakes.
TEST_F(take_frame_test, unlimited_wait_returns_on_delivery)
{
    std::thread worker([this] {
        std::this_thread::sleep_for(milliseconds(30));
        ASSERT_EQ(rte_ring_enqueue(ring, token(42)), 0);
        worker_wake_retrying(waiter);
    });
    const auto t0 = steady_clock::now();
    EXPECT_EQ(take_frame(ring, waiter, -1), token(42));
    EXPECT_GE(elapsed_ms(t0), 25);
    worker.join();
    EXPECT_TRUE(is_done(waiter));
    EXPECT_EQ(waiter->refs.load(), 1);
}

// A frame delivered after the first look but before the request is armed:
// the worker found done set and woke nobody. The look under the lock must
// find it, and leave the request as it was.
TEST_F(take_frame_test, frame_delivered_before_arming_is_not_missed)
{
    std::unique_lock<std::mutex> hold(waiter->mutex);
    auto taker = std::async(std::launch::async, [this] {
        const auto t0   = steady_clock::now();
        frame_buff* got = take_frame(ring, waiter, 2000);
        return std::make_pair(got, elapsed_ms(t0));
    });
    // The taker has seen the empty ring and waits for the mutex.
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(rte_ring_enqueue(ring, token(7)), 0);
    hold.unlock(); // the wake-up attempt of the worker would have changed nothing: done is set
    const auto result = taker.get();
    EXPECT_EQ(result.first, token(7));
    EXPECT_LT(result.second, 1000) << "the frame waited for the deadline";
    EXPECT_TRUE(is_done(waiter));
    EXPECT_EQ(waiter->refs.load(), 1);
}

// A wake-up that arrives for a frame already taken (the worker retried a
// busy mutex late) must not make the next taker spin on an empty ring or
// return nothing early: it arms again and waits for its deadline.
TEST_F(take_frame_test, late_wake_for_a_taken_frame_waits_on)
{
    EXPECT_EQ(take_frame(ring, waiter, 1), nullptr); // armed, worker's reference held
    ASSERT_EQ(rte_ring_enqueue(ring, token(1)), 0);  // delivered; its wake-up found the mutex busy
    EXPECT_EQ(take_frame(ring, waiter, 0), token(1));

    auto taker = std::async(std::launch::async, [this] {
        const auto t0   = steady_clock::now();
        frame_buff* got = take_frame(ring, waiter, 300);
        return std::make_pair(got, elapsed_ms(t0));
    });
    std::this_thread::sleep_for(milliseconds(50));
    worker_wake_retrying(waiter); // the late retry
    const auto result = taker.get();
    EXPECT_EQ(result.first, nullptr);
    EXPECT_GE(result.second, 300);
    EXPECT_LT(result.second, 1500);
    EXPECT_FALSE(is_done(waiter));
    EXPECT_EQ(waiter->refs.load(), 2);

    ASSERT_EQ(rte_ring_enqueue(ring, token(2)), 0);
    worker_wake_retrying(waiter);
    EXPECT_EQ(take_frame(ring, waiter, -1), token(2));
    EXPECT_EQ(waiter->refs.load(), 1);
}

// A worker stand-in delivering into a small ring, waking after each frame
// and retrying busy mutexes on later passes, against a taker that waits,
// each on a CPU of its own:
// nothing lost, nothing reordered, no wake-up missed (a missed one shows as
// a null after the long deadline), references balanced at the end.
TEST_F(take_frame_test, racing_deliveries_lose_no_wakeup)
{
    constexpr uintptr_t FRAMES = 50000;
    const race_cpus cpus       = race_cpus::make(2);
    std::atomic<bool> stop{false};
    std::thread worker = cpus.thread(0, [&] {
        std::mt19937 rng(1);
        uintptr_t next    = 1;
        bool wake_pending = false; // listed for retry
        while (!stop.load()) {
            if (next <= FRAMES && rte_ring_enqueue(ring, token(next)) == 0) {
                ++next;
                wake_pending = true;
            }
            if (wake_pending)
                wake_pending = !worker_wake(waiter);
            if (rng() % 64 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        }
    });
    std::thread taker  = cpus.thread(1, [&] {
        for (uintptr_t expected = 1; expected <= FRAMES; ++expected) {
            const int32_t timeout = expected % 3 == 0 ? -1 : 5000;
            frame_buff* got       = take_frame(ring, waiter, timeout);
            if (got != token(expected)) {
                ADD_FAILURE() << "frame " << expected << " got " << reinterpret_cast<uintptr_t>(got);
                break;
            }
        }
    });
    taker.join();
    // Let pending retries finish, then check the books.
    std::this_thread::sleep_for(milliseconds(20));
    stop = true;
    worker.join();
    std::lock_guard<std::mutex> lock(waiter->mutex);
    EXPECT_EQ(waiter->refs.load(), waiter->done ? 1 : 2);
}

// The burst calls: one dequeue takes what the ring holds up to the count
// asked for, in ring order; an empty ring waits for the first frame only
// (as take_frame does), then takes what else came with it.
TEST_F(take_frame_test, take_frames_takes_a_burst_in_order)
{
    frame_buff* got[8] = {};
    EXPECT_EQ(standing->take_frames(ring, got, 8, 0), 0u);
    EXPECT_TRUE(is_done(waiter));
    EXPECT_EQ(standing->take_frames(ring, got, 0, -1), 0u) << "a burst of none never waits";

    const struct
    {
        unsigned queued;
        size_t asked;
        size_t taken;
    } cases[] = {{5, 8, 5}, {7, 3, 3}, {1, 1, 1}};
    for (const auto& c : cases) {
        for (uintptr_t i = 1; i <= c.queued; ++i)
            ASSERT_EQ(rte_ring_enqueue(ring, token(i)), 0);
        ASSERT_EQ(standing->take_frames(ring, got, c.asked, 10), c.taken) << c.queued;
        for (uintptr_t i = 1; i <= c.taken; ++i)
            EXPECT_EQ(got[i - 1], token(i)) << c.queued;
        while (rte_ring_dequeue(ring, reinterpret_cast<void**>(got)) == 0) {
        }
    }

    // Empty: a wait for the first frame, which the worker delivers with
    // two more before it wakes the taker.
    std::thread worker([this] {
        std::this_thread::sleep_for(milliseconds(30));
        for (uintptr_t i = 1; i <= 3; ++i)
            ASSERT_EQ(rte_ring_enqueue(ring, token(i)), 0);
        worker_wake_retrying(waiter);
    });
    const size_t n = standing->take_frames(ring, got, 8, 2000);
    worker.join();
    ASSERT_GE(n, 1u);
    for (uintptr_t i = 1; i <= n; ++i)
        EXPECT_EQ(got[i - 1], token(i));
    EXPECT_EQ(n + standing->take_frames(ring, got + n, 8, 0), 3u);
    EXPECT_EQ(waiter->refs.load(), 1);

    const auto t0 = steady_clock::now();
    EXPECT_EQ(standing->take_frames(ring, got, 8, 20), 0u);
    EXPECT_GE(elapsed_ms(t0), 20);
}

// Frames given back in bursts arrive in order, more than one ring
// operation's worth, nulls skipped; frames beyond the ring's room (a frame
// given back twice) go back to their pool with an error, never lost.
TEST_F(take_frame_test, give_back_frames_in_order_and_frees_what_does_not_fit)
{
    std::vector<frame_buff*> frames;
    for (uintptr_t i = 1; i <= 5; ++i) {
        frames.push_back(token(i));
        frames.push_back(nullptr);
    }
    give_back_frames(ring, frames.data(), frames.size());
    ASSERT_EQ(rte_ring_count(ring), 5u);
    for (uintptr_t i = 1; i <= 5; ++i) {
        void* f = nullptr;
        ASSERT_EQ(rte_ring_dequeue(ring, &f), 0);
        EXPECT_EQ(f, token(i));
    }

    // A larger ring for more than one batch of 16.
    client_rings big(true, 201, next_id++, 63);
    frames.clear();
    for (uintptr_t i = 1; i <= 40; ++i)
        frames.push_back(token(i));
    give_back_frames(big.to_worker(), frames.data(), frames.size());
    ASSERT_EQ(rte_ring_count(big.to_worker()), 40u);
    for (uintptr_t i = 1; i <= 40; ++i) {
        void* f = nullptr;
        ASSERT_EQ(rte_ring_dequeue(big.to_worker(), &f), 0);
        EXPECT_EQ(f, token(i));
    }

    // The fixture's ring holds 7: three of ten real frames do not fit.
    struct rte_mempool* pool = rte_pktmbuf_pool_create("give_back_pool", 63, 0, 0, 256, SOCKET_ID_ANY);
    ASSERT_NE(pool, nullptr);
    frames.clear();
    for (int i = 0; i < 10; ++i) {
        struct rte_mbuf* m = rte_pktmbuf_alloc(pool);
        ASSERT_NE(m, nullptr);
        frames.push_back(dpdk_frame_buff::make_send(m));
    }
    log_capture logs;
    logs.start();
    const size_t mark = logs.mark();
    give_back_frames(ring, frames.data(), frames.size());
    EXPECT_TRUE(logs.contains(mark, "Client ring full: frame released more than once?"));
    logs.stop();
    EXPECT_EQ(rte_ring_count(ring), 7u);
    EXPECT_EQ(rte_mempool_in_use_count(pool), 7u) << "the three that did not fit are freed";
    void* f = nullptr;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(rte_ring_dequeue(ring, &f), 0);
        EXPECT_EQ(f, frames[size_t(i)]);
        rte_pktmbuf_free(static_cast<dpdk_frame_buff*>(static_cast<frame_buff*>(f))->mbuf);
    }
    rte_mempool_free(pool);
}

// A received buffer becomes a frame in place: the same record each time,
// its payload after the 42 header bytes sized from the buffer; a record
// that was taken through the receive list or changed by its user is set
// right again.
TEST(io_client, receive_record_is_rebuilt_in_place)
{
    struct rte_mempool* pool = rte_pktmbuf_pool_create(
        "recv_record_pool", 63, 0, sizeof(dpdk_frame_buff), 2048 + RTE_PKTMBUF_HEADROOM, SOCKET_ID_ANY);
    ASSERT_NE(pool, nullptr);
    struct rte_mbuf* m = rte_pktmbuf_alloc(pool);
    ASSERT_NE(m, nullptr);
    char* start = rte_pktmbuf_mtod(m, char*);
    for (const size_t len : {size_t(42 + 1000), size_t(42 + 8), size_t(42), size_t(10)}) {
        m->data_len = m->pkt_len = uint32_t(len);
        dpdk_frame_buff* frame   = dpdk_frame_buff::make_recv(m);
        EXPECT_EQ(frame, dpdk_frame_buff::of(m));
        EXPECT_EQ(frame->mbuf, m);
        EXPECT_EQ(frame->data(), start + 42);
        EXPECT_EQ(frame->packet_size(), len > 42 ? len - 42 : 0);
        EXPECT_EQ(frame->next, nullptr);
        EXPECT_EQ(frame->prev, nullptr);
        // What a user or the receive list may leave behind.
        frame->set_packet_size(7);
        frame->next = frame->prev = frame;
    }
    // Moved data start (a driver's other headroom): the data pointer follows.
    rte_pktmbuf_adj(m, 2);
    m->data_len = m->pkt_len = 42 + 100;
    dpdk_frame_buff* frame   = dpdk_frame_buff::make_recv(m);
    EXPECT_EQ(frame->data(), start + 2 + 42);
    EXPECT_EQ(frame->packet_size(), 100u);
    rte_pktmbuf_free(m);
    rte_mempool_free(pool);
}
}} // namespace ixo::test
