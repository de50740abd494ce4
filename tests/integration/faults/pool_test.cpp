// Exhausted packet-buffer pools. The rig gives this program small pools
// without per-lcore caches, so a test can hold every buffer itself.
#include "faults_rig.hpp"
#include <ixo/utils/sleep.hpp>
#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <array>
#include <cstring>
#include <cstdlib>
#include <thread>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

uint64_t counter(uint64_t dpdk::io_counters::*field)
{
    return rig().io_srv->get_counters().*field;
}

void fill(frame_buff& frame, uint32_t seq, size_t size)
{
    const std::vector<uint8_t> bytes = test_payload(seq, size);
    std::memcpy(frame.data(), bytes.data(), size);
    frame.set_packet_size(size);
}

::testing::AssertionResult kernel_got(kernel_udp_socket& sock, uint32_t seq, size_t size)
{
    std::vector<uint8_t> buf(2048);
    const ssize_t n = sock.recv(buf.data(), buf.size(), 1000);
    if (n < 0)
        return ::testing::AssertionFailure() << "datagram " << seq << " never reached the kernel";
    buf.resize(static_cast<size_t>(n));
    if (buf != test_payload(seq, size))
        return ::testing::AssertionFailure() << "datagram " << seq << " arrived damaged (" << n << " bytes)";
    return ::testing::AssertionSuccess();
}

// The number test_payload puts in front.
uint32_t seq_of(const frame_buff& frame)
{
    if (frame.packet_size() < 4)
        return UINT32_MAX;
    const auto* p = static_cast<const uint8_t*>(frame.data());
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

TEST(rx_pool, exhausted_pool_drops_at_the_nic_while_the_worker_goes_on)
{
    struct rte_mempool* pool = rig().port->rx_pool();
    test_link tl(64);
    std::atomic<size_t> returned{0};
    // A client may hold no more frames than it asked for: enough for the
    // whole pool.
    recv_io_if::sptr client    = make_counting_recv_client(tl, pool->size, &returned);
    const unsigned pool_before = rx_pool_settled();
    ASSERT_GT(pool_before, 0u);

    // The client holds every buffer the tap hands out until none is left.
    std::vector<frame_buff::uptr> held;
    uint32_t seq = 0;
    while (rte_mempool_avail_count(pool) > 0 && seq < 4 * pool_before) {
        for (int i = 0; i < 16; ++i)
            tl.kernel_send(test_payload(seq++, 100));
        while (frame_buff::uptr frame = client->get_recv_buff(20))
            held.push_back(std::move(frame));
    }
    ASSERT_EQ(rte_mempool_avail_count(pool), 0u) << "the pool never ran dry";
    while (frame_buff::uptr frame = client->get_recv_buff(50))
        held.push_back(std::move(frame));

    // Now the NIC has nothing to receive into: it drops and counts. (The
    // tap reads on only when the kernel signals new frames, so the kernel's
    // side keeps some of them for later.)
    auto nic_drops           = [] { return port_stats().rx_nombuf + port_stats().imissed; };
    const uint64_t nombuf    = nic_drops();
    const uint64_t rx_frames = counter(&dpdk::io_counters::rx_frames);
    for (int i = 0; i < 20; ++i)
        tl.kernel_send(test_payload(seq++, 100));
    EXPECT_TRUE(wait_until([&] { return nic_drops() > nombuf; }, 2000))
        << "rx_nombuf + imissed grew by " << nic_drops() - nombuf << " for 20 datagrams";
    EXPECT_FALSE(client->get_recv_buff(50));

    // The worker still serves requests and sends: attaching a second link
    // resolves the kernel's address from the cache, and a datagram from a
    // send client reaches the kernel (the transmit pool is a pool of its own).
    {
        test_link other(16);
        send_io_if::sptr sender = make_plain_send_client(other, 4);
        frame_buff::uptr frame  = sender->get_send_buff(1000);
        ASSERT_TRUE(frame);
        fill(*frame, 7, 200);
        sender->release_send_buff(std::move(frame));
        EXPECT_TRUE(kernel_got(other.sock, 7, 200));
    }
    EXPECT_TRUE(rig().io_srv->is_running());
    EXPECT_EQ(counter(&dpdk::io_counters::rx_frames), rx_frames) << "frames arrived from an empty pool";

    // Buffers back: the pool refills and datagrams flow again.
    const size_t num_held = held.size();
    for (frame_buff::uptr& frame : held)
        client->release_recv_buff(std::move(frame));
    held.clear();
    EXPECT_TRUE(wait_until([&] { return returned.load() == num_held; }, 1000))
        << returned.load() << " of " << num_held << " came back through the flow-control callback";
    EXPECT_EQ(rx_pool_settled(), pool_before);
    // The kernel forgets the port's MAC, so the next datagram needs an ARP
    // request that the port must receive and answer first.
    ASSERT_EQ(std::system(("ip neigh flush dev " + rig().kernel_ifname + " >/dev/null 2>&1").c_str()), 0);
    const uint64_t replies = counter(&dpdk::io_counters::arp_replies);
    // Datagrams of the exhaustion that the kernel still held may come
    // first. The kernel may reorder what it queued while it resolved the
    // port's address, so one datagram goes alone first.
    tl.kernel_send(test_payload(999, 300));
    for (size_t late = 0;; ++late) {
        frame_buff::uptr frame = client->get_recv_buff(2000);
        ASSERT_TRUE(frame) << "nothing arrived after recovery";
        const uint32_t got = seq_of(*frame);
        client->release_recv_buff(std::move(frame));
        if (got == 999)
            break;
        ASSERT_LT(got, 999u) << "datagram " << got << " came from nowhere";
        ASSERT_LT(late, 64u);
    }
    for (uint32_t i = 0; i < 10; ++i)
        tl.kernel_send(test_payload(1000 + i, 300));
    for (uint32_t i = 0; i < 10; ++i) {
        frame_buff::uptr frame = client->get_recv_buff(2000);
        ASSERT_TRUE(frame) << "datagram " << i << " after recovery";
        EXPECT_TRUE(same_bytes(*frame, test_payload(1000 + i, 300)))
            << "datagram " << i << ": got number " << seq_of(*frame) << ", " << frame->packet_size()
            << " bytes";
        client->release_recv_buff(std::move(frame));
    }
    EXPECT_GT(counter(&dpdk::io_counters::arp_replies), replies)
        << "the kernel's ARP request went unanswered";
    client.reset();
    EXPECT_EQ(rx_pool_settled(), pool_before);
}

TEST(tx_pool, exhausted_pool_shrinks_the_working_set_which_grows_back_afterwards)
{
    constexpr size_t NUM_FRAMES = 8;
    constexpr size_t STASHED    = 3;
    struct rte_mempool* pool    = rig().port->tx_pool();
    test_link tl(16);
    const unsigned pool_before = rte_mempool_avail_count(pool);

    // A send callback that keeps frames for later instead of sending them,
    // as a user retransmitting would; without allocating on the lcore.
    std::atomic<bool> stash_mode{false};
    std::array<frame_buff*, NUM_FRAMES> stash{};
    std::atomic<size_t> stashed{0};
    send_io_if::sptr client = rig().io_srv->make_send_client(
        tl.link, NUM_FRAMES,
        [&](frame_buff::uptr frame, send_link_if* link) {
            const size_t n = stashed.load();
            if (stash_mode.load() && n < stash.size()) {
                stash[n] = frame.release();
                stashed.store(n + 1);
                return;
            }
            link->release_send_buff(std::move(frame));
        },
        tl.link, 0, nullptr, nullptr);

    // Nothing left in the pool for the worker's replacement buffers.
    std::vector<struct rte_mbuf*> taken;
    while (struct rte_mbuf* m = rte_pktmbuf_alloc(pool))
        taken.push_back(m);
    stash_mode             = true;
    const size_t mark      = rig().log.mark();
    const uint64_t empties = counter(&dpdk::io_counters::tx_pool_empty);
    for (uint32_t i = 0; i < STASHED; ++i) {
        frame_buff::uptr frame = client->get_send_buff(1000);
        ASSERT_TRUE(frame);
        fill(*frame, i, 100);
        client->release_send_buff(std::move(frame));
    }
    ASSERT_TRUE(wait_until([&] { return stashed.load() == STASHED; }, 1000));
    EXPECT_TRUE(
        wait_until([&] { return counter(&dpdk::io_counters::tx_pool_empty) - empties == STASHED; }, 1000));
    EXPECT_TRUE(rig().log.contains(mark, "TX mempool out of memory. Please increase dpdk_num_mbufs."));

    // The working set lost one buffer per missing replacement.
    std::vector<frame_buff::uptr> free_frames;
    while (frame_buff::uptr frame = client->get_send_buff(50))
        free_frames.push_back(std::move(frame));
    EXPECT_EQ(free_frames.size(), NUM_FRAMES - STASHED);

    // Buffers come back while the user waits for one with its free ring
    // empty: the worker tops the working set up to its size again and wakes
    // the user.
    std::vector<frame_buff::uptr> regained;
    std::thread user([&] {
        while (regained.size() < STASHED) {
            frame_buff::uptr frame = client->get_send_buff(2000);
            if (!frame)
                break;
            regained.push_back(std::move(frame));
        }
    });
    ixo::sleep_for_monotonic(std::chrono::milliseconds(50)); // the user is waiting
    stash_mode = false;
    for (size_t i = 0; i < stashed.load(); ++i)
        rte_pktmbuf_free(static_cast<dpdk_frame_buff*>(stash[i])->mbuf);
    for (struct rte_mbuf* m : taken)
        rte_pktmbuf_free(m);
    user.join();
    EXPECT_EQ(regained.size(), STASHED) << "the working set did not grow back";
    for (frame_buff::uptr& frame : regained)
        free_frames.push_back(std::move(frame));
    EXPECT_FALSE(client->get_send_buff(50)) << "the working set grew beyond its size";

    // Every frame is replaced one for one again.
    uint32_t seq = 100;
    for (int round = 0; round < 3; ++round) {
        for (frame_buff::uptr& frame : free_frames) {
            fill(*frame, seq++, 500);
            client->release_send_buff(std::move(frame));
        }
        for (uint32_t s = seq - static_cast<uint32_t>(free_frames.size()); s < seq; ++s)
            ASSERT_TRUE(kernel_got(tl.sock, s, 500));
        for (frame_buff::uptr& frame : free_frames) {
            frame = client->get_send_buff(1000);
            ASSERT_TRUE(frame) << "round " << round;
        }
    }
    EXPECT_FALSE(client->get_send_buff(50)) << "the working set grew beyond its size";
    // The refill logs nothing of its own.
    EXPECT_EQ(counter(&dpdk::io_counters::tx_pool_empty) - empties, STASHED);
    for (frame_buff::uptr& frame : free_frames)
        client->release_send_buff(std::move(frame));
    client.reset();
    EXPECT_EQ(tl.sock.drain(50), 0u) << "an empty frame was sent";
    EXPECT_TRUE(wait_until([&] { return rte_mempool_avail_count(pool) == pool_before; }, 1000))
        << rte_mempool_avail_count(pool) << " of " << pool_before << " transmit buffers back";
}

}} // namespace ixo::test
