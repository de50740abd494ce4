// A port's transmit stage over a ring port (net_ring): frames leave in the
// order they were staged, what the port does not take waits for the next
// flush, and a port that takes nothing for the stall limit has its frames
// dropped and counted on their links, but for the newest few, which leave
// once the port takes frames again. The stage is held by the thread that
// bound it.
#include "transport/wire/tx_stage.hpp"
#include "transport/wire/wire.hpp"
#include <gtest/gtest.h>
#include <rte_dev.h>
#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using ixo::transport::dpdk::io_counters_live;
using ixo::transport::dpdk::link_send_counts;
using ixo::transport::dpdk::mbuf_free_batch;
using ixo::transport::dpdk::tx_stage;

namespace {

// A stage bound to the test's thread, as a worker binds its ports' stages.
struct test_stage : tx_stage
{
    test_stage(uint16_t port, io_counters_live& counters) : tx_stage(port, 0)
    {
        EXPECT_TRUE(bind(counters, freed));
    }
    ~test_stage() { unbind(); }
    mbuf_free_batch freed;
};

// A ring port whose transmit queue feeds its receive queue: rx_burst reads
// back what was sent, in order. Frames carry a number in their first bytes.
class ring_port : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, rte_eal_hotplug_add("vdev", "net_ring_txstage", ""));
        ASSERT_EQ(0, rte_eth_dev_get_port_by_name("net_ring_txstage", &_port));
        _pool = rte_pktmbuf_pool_create("txstage_pool", 4095, 0, 0, 256, SOCKET_ID_ANY);
        ASSERT_NE(nullptr, _pool);
        struct rte_eth_conf conf;
        std::memset(&conf, 0, sizeof(conf));
        ASSERT_EQ(0, rte_eth_dev_configure(_port, 1, 1, &conf));
        ASSERT_EQ(0, rte_eth_rx_queue_setup(_port, 0, 1024, SOCKET_ID_ANY, nullptr, _pool));
        ASSERT_EQ(0, rte_eth_tx_queue_setup(_port, 0, 1024, SOCKET_ID_ANY, nullptr));
        ASSERT_EQ(0, rte_eth_dev_start(_port));
    }

    void TearDown() override { drain_port(); }

    static struct rte_mbuf* frame(uint32_t seq)
    {
        struct rte_mbuf* m = rte_pktmbuf_alloc(_pool);
        std::memcpy(rte_pktmbuf_append(m, sizeof(seq)), &seq, sizeof(seq));
        return m;
    }

    // The numbers of the frames the port holds, oldest first; frees them.
    static std::vector<uint32_t> drain_port()
    {
        std::vector<uint32_t> got;
        struct rte_mbuf* bufs[32];
        while (uint16_t n = rte_eth_rx_burst(_port, 0, bufs, 32)) {
            for (uint16_t i = 0; i < n; ++i) {
                got.push_back(*rte_pktmbuf_mtod(bufs[i], uint32_t*));
                rte_pktmbuf_free(bufs[i]);
            }
        }
        return got;
    }

    // Sends up to limit frames past the stage until the port refuses one;
    // the number it took.
    static unsigned fill_port(unsigned limit = ~0u)
    {
        unsigned n = 0;
        while (n < limit) {
            struct rte_mbuf* m = frame(FILLER);
            if (rte_eth_tx_burst(_port, 0, &m, 1) != 1) {
                rte_pktmbuf_free(m);
                break;
            }
            ++n;
        }
        return n;
    }

    static constexpr uint32_t FILLER = 1000000;

    static unsigned pool_free() { return rte_mempool_avail_count(_pool); }

    static uint16_t _port;
    static struct rte_mempool* _pool;
};

uint16_t ring_port::_port            = 0;
struct rte_mempool* ring_port::_pool = nullptr;

std::vector<uint32_t> iota(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

// Who may send on the port's queue: the binding thread through the stage,
// no other while it holds it; anyone once it let go.
TEST_F(ring_port, a_stage_is_held_by_the_thread_that_bound_it)
{
    io_counters_live counters;
    mbuf_free_batch freed;
    tx_stage stage(_port, 0);
    auto seen_elsewhere = [&stage] {
        tx_stage::holder h = tx_stage::holder::caller;
        std::thread([&] { h = stage.held_by(); }).join();
        return h;
    };
    EXPECT_EQ(tx_stage::holder::none, stage.held_by());
    ASSERT_TRUE(stage.bind(counters, freed));
    EXPECT_EQ(tx_stage::holder::caller, stage.held_by());
    EXPECT_EQ(tx_stage::holder::other, seen_elsewhere());
    bool second = true;
    std::thread([&] { second = stage.bind(counters, freed); }).join();
    EXPECT_FALSE(second) << "a second worker bound a held stage";
    EXPECT_EQ(tx_stage::holder::caller, stage.held_by());
    stage.unbind();
    EXPECT_EQ(tx_stage::holder::none, stage.held_by());
    EXPECT_EQ(tx_stage::holder::none, seen_elsewhere());
    std::thread([&] {
        EXPECT_TRUE(stage.bind(counters, freed));
        stage.unbind();
    }).join();
}

TEST_F(ring_port, frames_leave_in_order_and_what_the_port_refuses_waits)
{
    io_counters_live counters;
    test_stage stage(_port, counters);
    for (uint32_t i = 0; i < 10; ++i)
        stage.add(frame(i));
    EXPECT_TRUE(drain_port().empty()) << "staged frames left before the flush";
    EXPECT_EQ(10u, stage.flush());
    EXPECT_EQ(iota(0, 10), drain_port());

    // The port has room for 3 only: the rest waits, in order.
    const unsigned room = fill_port();
    ASSERT_EQ(room, drain_port().size());
    ASSERT_EQ(room - 3, fill_port(room - 3));
    for (uint32_t i = 10; i < 20; ++i)
        stage.add(frame(i));
    EXPECT_EQ(3u, stage.flush());
    EXPECT_EQ(7u, stage.staged());
    std::vector<uint32_t> got = drain_port();
    got.erase(got.begin(), got.begin() + (room - 3));
    EXPECT_EQ(iota(10, 13), got);
    stage.add(frame(20));
    EXPECT_EQ(8u, stage.flush());
    EXPECT_EQ(iota(13, 21), drain_port());

    // Long after the stage last emptied, one refusal is no stall yet.
    std::this_thread::sleep_for(std::chrono::microseconds(2 * tx_stage::STALL_LIMIT_US));
    fill_port();
    stage.add(frame(21));
    EXPECT_EQ(0u, stage.flush());
    EXPECT_EQ(1u, stage.staged());
    drain_port();
    EXPECT_EQ(1u, stage.flush());
    EXPECT_EQ(std::vector<uint32_t>{21}, drain_port());
    EXPECT_EQ(0u, counters.tx_dropped_stalled.load());
}

TEST_F(ring_port, port_taking_nothing_keeps_its_newest_frames_and_drops_the_rest)
{
    io_counters_live counters;
    test_stage stage(_port, counters);
    fill_port();
    const unsigned free_before = pool_free();
    const unsigned hold        = tx_stage::STALLED_HOLD;
    for (uint32_t i = 0; i < hold + 4; ++i)
        stage.add(frame(i));
    EXPECT_EQ(0u, stage.flush());
    EXPECT_EQ(hold + 4, stage.staged()) << "dropped before the limit";
    std::this_thread::sleep_for(std::chrono::microseconds(2 * tx_stage::STALL_LIMIT_US));
    EXPECT_EQ(0u, stage.flush());
    EXPECT_TRUE(stage.stalled());
    EXPECT_EQ(hold, stage.staged()) << "the newest are kept to be offered again";
    EXPECT_EQ(4u, counters.tx_dropped_stalled.load());
    EXPECT_EQ(free_before - hold, pool_free()) << "dropped frames not freed";

    // Still stalled: a full stage drops its oldest at once instead of
    // waiting again.
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 100; i < 100 + 3 * tx_stage::CAPACITY; ++i)
        stage.add(frame(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::microseconds(tx_stage::STALL_LIMIT_US));
    EXPECT_GE(counters.tx_dropped_stalled.load(), 4u + 2 * tx_stage::CAPACITY);
    stage.flush();
    EXPECT_EQ(hold, stage.staged());

    // The port takes frames again: the kept ones leave with the next flush,
    // the newest of all, in order, and the stall ends.
    drain_port();
    EXPECT_EQ(hold, stage.flush());
    EXPECT_FALSE(stage.stalled());
    EXPECT_EQ(0u, stage.staged());
    const uint32_t last = 100 + 3 * tx_stage::CAPACITY;
    EXPECT_EQ(iota(last - hold, last), drain_port());
    stage.add(frame(7));
    EXPECT_EQ(1u, stage.flush());
    EXPECT_EQ(std::vector<uint32_t>{7}, drain_port());
}

// The frames of two links, interleaved, through a port with little room
// that then stalls and comes back: each link's frames are counted on it as
// sent or dropped, and together they are what it staged.
TEST_F(ring_port, every_staged_frame_is_counted_on_its_link)
{
    struct
    {
        const char* what;
        unsigned room;   // frames the port takes before it stalls
        bool comes_back; // the port takes frames again after the stall
        uint64_t sent;   // of the 40 staged
    } rows[] = {
        {"all taken", 1000, true, 40},
        {"some taken, then a stall", 7, false, 7},
        {"nothing taken, more than the stage keeps", 0, false, 0},
        {"stall, then back: the kept frames leave", 3, true, 3 + tx_stage::STALLED_HOLD},
    };
    constexpr uint32_t FRAMES = 20; // per round, one frame of each link
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        io_counters_live counters;
        link_send_counts a, b;
        {
            test_stage stage(_port, counters);
            const unsigned total = fill_port();
            drain_port();
            fill_port(r.room < total ? total - r.room : 0);
            for (uint32_t i = 0; i < FRAMES; ++i) {
                stage.add(frame(i), &a);
                stage.add(frame(i), i % 3 == 0 ? &a : &b);
            }
            stage.flush();
            std::this_thread::sleep_for(std::chrono::microseconds(2 * tx_stage::STALL_LIMIT_US));
            stage.flush();
            if (r.comes_back) {
                drain_port();
                stage.flush();
            }
            stage.drain();
        }
        const uint64_t a_frames = FRAMES + (FRAMES + 2) / 3;
        const uint64_t b_frames = 2 * FRAMES - a_frames;
        EXPECT_EQ(a_frames, a.sent.load() + a.dropped_stalled.load());
        EXPECT_EQ(b_frames, b.sent.load() + b.dropped_stalled.load());
        EXPECT_EQ(r.sent, a.sent.load() + b.sent.load());
        EXPECT_EQ(counters.tx_dropped_stalled.load(), a.dropped_stalled.load() + b.dropped_stalled.load());
        drain_port();
    }
}

TEST_F(ring_port, drain_sends_what_the_port_takes_and_drops_the_rest)
{
    io_counters_live counters;
    test_stage stage(_port, counters);
    for (uint32_t i = 0; i < 4; ++i)
        stage.add(frame(i));
    stage.drain();
    EXPECT_EQ(iota(0, 4), drain_port());

    fill_port();
    stage.add(frame(9));
    const auto start = std::chrono::steady_clock::now();
    stage.drain();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(0u, stage.staged());
    EXPECT_EQ(1u, counters.tx_dropped_stalled.load());
}

// ARP frames the worker stages, marked as such: counted as sent when the
// port takes them; what it refuses stays staged and, dropped at the end,
// is counted with the rest there only.
TEST_F(ring_port, arp_frames_count_as_sent_only_when_the_port_takes_them)
{
    auto arp = [](bool reply) {
        struct rte_mbuf* m              = rte_pktmbuf_alloc(_pool);
        const struct rte_ether_addr mac = {{0x02, 0, 0, 0, 0, 1}};
        size_t len;
        if (reply) {
            struct rte_arp_hdr request = {};
            request.arp_opcode         = rte_cpu_to_be_16(RTE_ARP_OP_REQUEST);
            request.arp_data.arp_sha   = {{0x02, 0, 0, 0, 0, 2}};
            len                        = ixo::transport::dpdk::write_arp_reply(
                                       rte_pktmbuf_mtod(m, void*), rte_pktmbuf_tailroom(m), request, mac, 0x010aa8c0);
        } else {
            len = ixo::transport::dpdk::write_arp_request(
                rte_pktmbuf_mtod(m, void*), rte_pktmbuf_tailroom(m), mac, 0x010aa8c0, 0x020aa8c0);
        }
        m->data_len    = static_cast<uint16_t>(len);
        m->pkt_len     = static_cast<uint32_t>(len);
        m->packet_type = ixo::transport::dpdk::SENT_ARP_PTYPE;
        return m;
    };
    struct
    {
        unsigned room; // frames the port takes
        uint64_t replies, requests, dropped;
    } rows[] = {
        {3, 1, 1, 0}, {2, 1, 0, 1}, // the request is refused
        {1, 1, 0, 2}, {0, 0, 0, 3}, // a port that takes nothing sends no ARP
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("room " + std::to_string(r.room));
        io_counters_live counters;
        test_stage stage(_port, counters);
        const unsigned total = fill_port();
        drain_port();
        fill_port(total - r.room);
        // A reply, a datagram, a request, in that order.
        stage.add(arp(true));
        stage.add(frame(1));
        stage.add(arp(false));
        EXPECT_EQ(r.room, stage.flush());
        std::this_thread::sleep_for(std::chrono::microseconds(2 * tx_stage::STALL_LIMIT_US));
        stage.flush();
        // Stalled: what is left stays, offered each flush, until dropped.
        EXPECT_EQ(3 - r.room, stage.staged());
        stage.drain();
        EXPECT_EQ(0u, stage.staged());
        EXPECT_EQ(r.replies, counters.arp_replies.load());
        EXPECT_EQ(r.requests, counters.arp_requests.load());
        EXPECT_EQ(r.dropped, counters.tx_dropped_stalled.load());
        drain_port();
    }
}

} // namespace

}} // namespace ixo::test
