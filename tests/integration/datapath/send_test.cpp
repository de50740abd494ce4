// Frames filled by a send client, received by a kernel UDP socket. The kernel
// drops datagrams whose IPv4 checksum or lengths are wrong, so arrival with
// the exact payload proves the headers the link wrote.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <ixo/exception.hpp>
#include <array>
#include <cstring>
#include <iostream>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

constexpr uint32_t WINDOW = 128;

// Fills a frame with payload seq of the given size.
void fill(frame_buff& frame, uint32_t seq, size_t size)
{
    const std::vector<uint8_t> bytes = test_payload(seq, size);
    std::memcpy(frame.data(), bytes.data(), size);
    frame.set_packet_size(size);
}

// Receives datagram seq at the kernel socket and compares it.
::testing::AssertionResult kernel_got(
    kernel_udp_socket& sock, uint32_t seq, size_t size, int timeout_ms = 1000)
{
    std::vector<uint8_t> buf(max_frame() + 1);
    const ssize_t n = sock.recv(buf.data(), buf.size(), timeout_ms);
    if (n < 0)
        return ::testing::AssertionFailure() << "datagram " << seq << " never reached the kernel";
    buf.resize(static_cast<size_t>(n));
    if (buf != test_payload(seq, size))
        return ::testing::AssertionFailure()
            << "datagram " << seq << " arrived with " << n << " bytes, not the " << size << " sent";
    return ::testing::AssertionSuccess();
}

// Sizes for sending: a frame of size 0 is freed, not sent.
size_t send_size(uint32_t seq)
{
    return mixed_size(seq + 1);
}

} // namespace

TEST(send, every_frame_reaches_the_kernel_unchanged_in_order)
{
    constexpr uint32_t count = 3000;
    test_link tl(64);
    send_io_if::sptr client        = make_plain_send_client(tl, 64);
    const dpdk::io_counters before = rig().io_srv->get_counters();
    uint32_t sent                  = 0;
    for (uint32_t got = 0; got < count; ++got) {
        while (sent < count && sent - got < WINDOW) {
            frame_buff::uptr frame = client->get_send_buff(1000);
            ASSERT_TRUE(frame) << "no free buffer for frame " << sent;
            fill(*frame, sent, send_size(sent));
            client->release_send_buff(std::move(frame));
            ++sent;
        }
        ASSERT_TRUE(kernel_got(tl.sock, got, send_size(got)));
    }
    EXPECT_EQ(tl.sock.drain(50), 0u);
    EXPECT_EQ(rig().io_srv->get_counters().tx_frames - before.tx_frames, count);
}

TEST(send, twenty_queued_frames_go_sixteen_then_four_per_client)
{
    // Two clients on one port, 20 frames queued in each: every pass serves
    // both, in connection order, each up to 16.
    constexpr size_t per_client = 20;
    constexpr size_t clients    = 2;
    test_link tl(64);
    pass_marker marker(tl);
    struct send_record
    {
        std::atomic<uint64_t> pass{0};
        std::atomic<size_t> client{0};
    };
    std::array<send_record, per_client * clients> sends;
    std::atomic<size_t> calls{0};
    std::vector<send_io_if::sptr> senders;
    for (size_t c = 0; c < clients; ++c) {
        senders.push_back(rig().io_srv->make_send_client(
            tl.link, 32,
            [&, c](frame_buff::uptr frame, send_link_if* link) {
                const size_t i = calls.fetch_add(1);
                if (i < sends.size()) {
                    sends[i].pass.store(marker.pass());
                    sends[i].client.store(c);
                }
                link->release_send_buff(std::move(frame));
            },
            tl.link, 0, nullptr, nullptr));
    }

    std::vector<frame_buff::uptr> filled[clients];
    for (size_t c = 0; c < clients; ++c) {
        for (uint32_t i = 0; i < per_client; ++i) {
            frame_buff::uptr frame = senders[c]->get_send_buff(1000);
            ASSERT_TRUE(frame) << "no free buffer for frame " << i << " of client " << c;
            fill(*frame, static_cast<uint32_t>(100 * c + i), 200);
            filled[c].push_back(std::move(frame));
        }
    }
    marker.hold();
    for (size_t c = 0; c < clients; ++c)
        for (auto& frame : filled[c])
            senders[c]->release_send_buff(std::move(frame));
    marker.release();

    // On the wire: 16 of the first, 16 of the second, 4 and 4.
    std::vector<uint32_t> wire_order;
    for (uint32_t i = 0; i < 16; ++i)
        wire_order.push_back(i);
    for (uint32_t i = 0; i < 16; ++i)
        wire_order.push_back(100 + i);
    for (uint32_t i = 16; i < 20; ++i)
        wire_order.push_back(i);
    for (uint32_t i = 16; i < 20; ++i)
        wire_order.push_back(100 + i);
    for (uint32_t seq : wire_order)
        ASSERT_TRUE(kernel_got(tl.sock, seq, 200));
    // A user's send callback releases each frame on the worker: it joined
    // the port's stage and was counted sent on the link, none sent at once.
    const link_counters c = tl.link->get_counters();
    EXPECT_EQ(c.sent, per_client * clients);
    EXPECT_EQ(c.offered, c.sent);
    EXPECT_EQ(tl.link->get_num_direct_sends(), 0u);

    ASSERT_EQ(calls.load(), sends.size());
    const uint64_t first_pass = sends.front().pass.load();
    for (size_t i = 0; i < sends.size(); ++i) {
        const bool second_pass = i >= 32;
        const size_t client    = (i % 32) < (second_pass ? 4 : 16) ? 0 : 1;
        EXPECT_EQ(sends[i].pass.load() - first_pass, second_pass ? 1u : 0u) << "send " << i;
        EXPECT_EQ(sends[i].client.load(), client) << "send " << i;
    }
}

TEST(send, refusing_flow_control_holds_frames_until_it_accepts)
{
    std::atomic<bool> open{false};
    std::atomic<size_t> asked{0};
    test_link tl(16);
    send_io_if::sptr client = make_plain_send_client(tl, 16, [&](size_t size) {
        asked.fetch_add(1);
        // The link's whole frame size is asked for, not the waiting frame's.
        return open.load() && size == max_frame();
    });
    for (uint32_t i = 0; i < 5; ++i) {
        frame_buff::uptr frame = client->get_send_buff(1000);
        ASSERT_TRUE(frame);
        fill(*frame, i, 64);
        client->release_send_buff(std::move(frame));
    }
    ASSERT_TRUE(wait_until([&] { return asked.load() > 10; }, 1000)) << "fc_cb never asked";
    std::vector<uint8_t> buf(max_frame() + 1);
    EXPECT_LT(tl.sock.recv(buf.data(), buf.size(), 100), 0) << "a refused frame was sent";
    open = true;
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(kernel_got(tl.sock, i, 64));
}

// A send client gets its whole working set or is refused with the pool, its
// size and the key that raises it; never made with fewer buffers than asked.
TEST(send, client_the_tx_pool_cannot_fill_is_refused)
{
    struct rte_mempool* pool = rig().port->tx_pool();
    test_link tl(16);
    const unsigned pool_before  = rte_mempool_avail_count(pool);
    const std::string pool_name = pool->name;
    struct
    {
        const char* what;
        bool empty_the_pool; // the user holds every buffer it can reach
        size_t num_frames;   // per client; clients are made until one is refused
    } rows[] = {
        {"pool emptied by its user", true, 1023},
        {"511-frame clients beyond the pool", false, 511},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<struct rte_mbuf*> taken;
        while (r.empty_the_pool) {
            struct rte_mbuf* m = rte_pktmbuf_alloc(pool);
            if (m == nullptr)
                break;
            taken.push_back(m);
        }
        std::vector<send_io_if::sptr> clients;
        std::string refusal;
        for (int i = 0; i < 16 && refusal.empty(); ++i) {
            try {
                clients.push_back(make_plain_send_client(tl, r.num_frames));
            } catch (const ixo::runtime_error& e) {
                refusal = e.what();
            }
        }
        EXPECT_NE(refusal.find("make_send_client: the transmit pool " + pool_name), std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find("(" + std::to_string(pool->size) + " buffers"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("raise dpdk_num_mbufs"), std::string::npos) << refusal;
        // Every client made has its whole set.
        std::cout << "[ figures  ] " << r.what << ": buffers of the clients made:";
        for (send_io_if::sptr& client : clients) {
            std::vector<frame_buff::uptr> got;
            while (frame_buff::uptr frame = client->get_send_buff(0))
                got.push_back(std::move(frame));
            std::cout << " " << got.size();
            EXPECT_EQ(got.size(), r.num_frames);
            for (frame_buff::uptr& frame : got)
                client->release_send_buff(std::move(frame));
        }
        std::cout << "; refusal: " << refusal << std::endl;
        // The clients made still work.
        if (!clients.empty()) {
            frame_buff::uptr frame = clients.front()->get_send_buff(1000);
            ASSERT_TRUE(frame);
            fill(*frame, 1, 100);
            clients.front()->release_send_buff(std::move(frame));
            EXPECT_TRUE(kernel_got(tl.sock, 1, 100));
        }
        clients.clear();
        for (struct rte_mbuf* m : taken)
            rte_pktmbuf_free(m);
        EXPECT_TRUE(wait_until([&] { return rte_mempool_avail_count(pool) == pool_before; }, 1000))
            << rte_mempool_avail_count(pool) << " of " << pool_before << " transmit buffers back";
        // With the buffers back, a client of that size is made again.
        EXPECT_NO_THROW(make_plain_send_client(tl, r.num_frames));
    }
    EXPECT_EQ(tl.sock.drain(50), 0u) << "an empty frame was sent";
}

}} // namespace ixo::test
