// Flows and their clients: who gets a datagram, and where it goes when no
// one can take it.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>
#include <string>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

// A receive client whose receive callback counts the frames offered to it
// and answers with accept.
recv_io_if::sptr make_deciding_client(
    test_link& tl, size_t num_frames, bool accept, std::atomic<size_t>* offered)
{
    return rig().io_srv->make_recv_client(
        tl.link, num_frames,
        [accept, offered](frame_buff::uptr&, recv_link_if*, send_link_if*) {
            offered->fetch_add(1);
            return accept;
        },
        tl.link, 0,
        [](frame_buff::uptr frame, recv_link_if* link, send_link_if*) {
            link->release_recv_buff(std::move(frame));
        });
}

uint64_t counter(uint64_t dpdk::io_counters::*field)
{
    return rig().io_srv->get_counters().*field;
}

// Waits until the counter has grown by n from start.
::testing::AssertionResult grows_by(uint64_t dpdk::io_counters::*field, uint64_t start, uint64_t n)
{
    if (wait_until([&] { return counter(field) - start >= n; }, 2000) && counter(field) - start == n)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "counter grew by " << counter(field) - start << ", not " << n;
}

} // namespace

TEST(flow, second_client_gets_what_the_first_declines)
{
    test_link tl(16);
    std::atomic<size_t> offered_first{0}, offered_second{0};
    recv_io_if::sptr first  = make_deciding_client(tl, 16, false, &offered_first);
    recv_io_if::sptr second = make_deciding_client(tl, 16, true, &offered_second);
    for (uint32_t i = 0; i < 10; ++i)
        tl.kernel_send(test_payload(i, 50));
    for (uint32_t i = 0; i < 10; ++i) {
        frame_buff::uptr frame = second->get_recv_buff(1000);
        ASSERT_TRUE(frame) << "datagram " << i;
        EXPECT_TRUE(same_bytes(*frame, test_payload(i, 50))) << "datagram " << i;
        second->release_recv_buff(std::move(frame));
    }
    EXPECT_FALSE(first->get_recv_buff(0));
    // Offered in connection order: the first client saw every frame first.
    EXPECT_EQ(offered_first.load(), 10u);
    EXPECT_EQ(offered_second.load(), 10u);
}

// Datagrams of two flows interleaved, in runs and alone, within receive
// bursts (the worker held in a callback while they queue up at the port):
// each reaches its own flow's client, in order.
TEST(flow, interleaved_flows_in_one_burst_each_reach_their_own_client)
{
    test_link a(64), b(64);
    std::atomic<size_t> offered_a{0}, offered_b{0};
    std::atomic<bool> queued{false};
    // Client a's first offer holds the worker until the rest are queued (at
    // most 2 s).
    recv_io_if::sptr client_a = rig().io_srv->make_recv_client(
        a.link, 64,
        [&](frame_buff::uptr&, recv_link_if*, send_link_if*) {
            if (offered_a.fetch_add(1) == 0)
                wait_until([&] { return queued.load(); }, 2000);
            return true;
        },
        a.link, 0, [](frame_buff::uptr frame, recv_link_if* link, send_link_if*) {
            link->release_recv_buff(std::move(frame));
        });
    recv_io_if::sptr client_b  = make_deciding_client(b, 64, true, &offered_b);
    const unsigned pool_before = rx_pool_settled();
    // Sizes differ by flow, so a datagram delivered to the other client shows.
    constexpr size_t SIZE_A = 40, SIZE_B = 41;
    uint32_t sent_a = 0, sent_b = 0;
    a.kernel_send(test_payload(sent_a++, SIZE_A));
    ASSERT_TRUE(wait_until([&] { return offered_a.load() == 1; }, 2000));
    for (int round = 0; round < 4; ++round) {
        for (const char c : std::string("aababbbaab")) {
            if (c == 'a')
                a.kernel_send(test_payload(sent_a++, SIZE_A));
            else
                b.kernel_send(test_payload(sent_b++, SIZE_B));
        }
    }
    queued = true;
    const struct
    {
        recv_io_if::sptr& client;
        uint32_t sent;
        size_t size;
    } cases[] = {{client_a, sent_a, SIZE_A}, {client_b, sent_b, SIZE_B}};
    for (const auto& c : cases) {
        for (uint32_t i = 0; i < c.sent; ++i) {
            frame_buff::uptr frame = c.client->get_recv_buff(1000);
            ASSERT_TRUE(frame) << "datagram " << i << " of size " << c.size;
            EXPECT_TRUE(same_bytes(*frame, test_payload(i, c.size))) << "datagram " << i << " of size " << c.size;
            c.client->release_recv_buff(std::move(frame));
        }
        EXPECT_FALSE(c.client->get_recv_buff(0)) << "size " << c.size;
    }
    EXPECT_EQ(offered_a.load(), sent_a);
    EXPECT_EQ(offered_b.load(), sent_b);
    EXPECT_EQ(rx_pool_settled(), pool_before);
}

TEST(flow, frame_nobody_accepts_is_dropped_and_freed)
{
    test_link tl(16);
    std::atomic<size_t> offered{0};
    recv_io_if::sptr first     = make_deciding_client(tl, 16, false, &offered);
    recv_io_if::sptr second    = make_deciding_client(tl, 16, false, &offered);
    const unsigned pool_before = rx_pool_settled();
    const uint64_t drops       = counter(&dpdk::io_counters::drop_no_receiver);
    const size_t mark          = rig().log.mark();
    for (uint32_t i = 0; i < 5; ++i)
        tl.kernel_send(test_payload(i, 50));
    EXPECT_TRUE(grows_by(&dpdk::io_counters::drop_no_receiver, drops, 5));
    EXPECT_TRUE(rig().log.contains(mark, "Dropping packet: No receiver xport found"));
    EXPECT_EQ(offered.load(), 10u);
    EXPECT_FALSE(first->get_recv_buff(0));
    EXPECT_FALSE(second->get_recv_buff(0));
    EXPECT_EQ(rx_pool_settled(), pool_before);
}

TEST(flow, full_delivery_ring_drops_the_next_datagram)
{
    test_link tl(16);
    std::atomic<size_t> offered{0};
    // 7 frames: a ring of 8 slots, 7 usable.
    recv_io_if::sptr client    = make_deciding_client(tl, 7, true, &offered);
    const unsigned pool_before = rx_pool_settled();
    const uint64_t drops       = counter(&dpdk::io_counters::drop_recv_ring_full);
    const size_t mark          = rig().log.mark();
    for (uint32_t i = 0; i < 8; ++i)
        tl.kernel_send(test_payload(i, 50));
    EXPECT_TRUE(grows_by(&dpdk::io_counters::drop_recv_ring_full, drops, 1));
    EXPECT_TRUE(rig().log.contains(mark, "Dropping packet: No space in recv queue"));
    // The first seven are kept, in order; the eighth is gone.
    for (uint32_t i = 0; i < 7; ++i) {
        frame_buff::uptr frame = client->get_recv_buff(0);
        ASSERT_TRUE(frame) << "datagram " << i;
        EXPECT_TRUE(same_bytes(*frame, test_payload(i, 50))) << "datagram " << i;
        client->release_recv_buff(std::move(frame));
    }
    EXPECT_FALSE(client->get_recv_buff(0));
    // Room again: the next datagram is delivered.
    tl.kernel_send(test_payload(8, 50));
    frame_buff::uptr frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(same_bytes(*frame, test_payload(8, 50)));
    client->release_recv_buff(std::move(frame));
    EXPECT_EQ(rx_pool_settled(), pool_before);
}

TEST(flow, client_holding_all_its_frames_is_treated_as_full)
{
    // 5 frames: its rings have 8 slots, 7 usable, more than it asked for;
    // the release ring could not take back more than that.
    constexpr uint32_t NUM_FRAMES = 5;
    test_link tl(16);
    std::atomic<size_t> fc_calls{0};
    recv_io_if::sptr client    = make_counting_recv_client(tl, NUM_FRAMES, &fc_calls);
    const unsigned pool_before = rx_pool_settled();
    const uint64_t drops       = counter(&dpdk::io_counters::drop_recv_ring_full);
    const size_t mark          = rig().log.mark();
    // The user holds every frame the client asked for...
    std::vector<frame_buff::uptr> held;
    for (uint32_t i = 0; i < NUM_FRAMES; ++i) {
        tl.kernel_send(test_payload(i, 50));
        frame_buff::uptr frame = client->get_recv_buff(1000);
        ASSERT_TRUE(frame) << "datagram " << i;
        held.push_back(std::move(frame));
    }
    // ...so what comes next is dropped, although the delivery ring is empty.
    for (uint32_t i = NUM_FRAMES; i < NUM_FRAMES + 3; ++i)
        tl.kernel_send(test_payload(i, 50));
    EXPECT_TRUE(grows_by(&dpdk::io_counters::drop_recv_ring_full, drops, 3));
    EXPECT_TRUE(rig().log.contains(mark, "Dropping packet: No space in recv queue"));
    EXPECT_FALSE(client->get_recv_buff(0));
    // Every held frame comes back through the flow-control callback.
    for (frame_buff::uptr& frame : held)
        client->release_recv_buff(std::move(frame));
    EXPECT_TRUE(wait_until([&] { return fc_calls.load() == NUM_FRAMES; }, 1000)) << fc_calls.load();
    EXPECT_FALSE(rig().log.contains(mark, "Client ring full", 100));
    // Room again: the next datagram is delivered.
    tl.kernel_send(test_payload(9, 50));
    frame_buff::uptr frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(same_bytes(*frame, test_payload(9, 50)));
    client->release_recv_buff(std::move(frame));
    EXPECT_EQ(rx_pool_settled(), pool_before);
}

// Refused (the misuse table has its message); the refusal leaves nothing
// behind: no disconnection of a client that was never connected, the
// datagram finds no flow, the service goes on.
TEST(flow, client_connected_before_its_link_is_refused_and_leaves_nothing)
{
    test_link tl(16, /*attach_recv=*/false, /*attach_send=*/false);
    const size_t mark = rig().log.mark();
    std::atomic<size_t> offered{0};
    EXPECT_THROW(make_deciding_client(tl, 16, true, &offered), ixo::runtime_error);
    EXPECT_TRUE(rig().log.contains(mark, "Cannot add xport to RX table"));
    const uint64_t drops = counter(&dpdk::io_counters::drop_no_flow);
    tl.kernel_send(test_payload(0, 50));
    EXPECT_TRUE(grows_by(&dpdk::io_counters::drop_no_flow, drops, 1));
    EXPECT_EQ(offered.load(), 0u);
    EXPECT_FALSE(rig().log.contains(mark, "Cannot remove xport from RX table", 100));
    EXPECT_TRUE(rig().io_srv->is_running());
}

TEST(flow, attach_twice_then_one_detach_closes_the_flow)
{
    kernel_udp_socket sock(KERNEL_ADDR);
    udp_dpdk_link::sptr link  = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), tap_params(16));
    const uint16_t local_port = rte_be_to_cpu_16(link->get_local_port());
    auto send                 = [&](uint32_t seq) {
        const std::vector<uint8_t> p = test_payload(seq, 20);
        sock.send_to(PORT_ADDR, local_port, p.data(), p.size());
    };
    const long refs   = link.use_count();
    const size_t mark = rig().log.mark();
    rig().io_srv->attach_recv_link(link);
    rig().io_srv->attach_recv_link(link);
    EXPECT_TRUE(rig().log.contains(mark, "Cannot add to RX table"));
    EXPECT_EQ(link.use_count(), refs + 2) << "the service lists the link once per attach";

    // A flow without clients drops what arrives for it.
    const uint64_t no_clients = counter(&dpdk::io_counters::drop_no_clients);
    send(0);
    EXPECT_TRUE(grows_by(&dpdk::io_counters::drop_no_clients, no_clients, 1));
    EXPECT_TRUE(rig().log.contains(mark, "Dropping packet: No xports for link"));

    rig().io_srv->detach_recv_link(link);
    EXPECT_EQ(link.use_count(), refs) << "one detach removes both entries";
    const uint64_t no_flow = counter(&dpdk::io_counters::drop_no_flow);
    send(1);
    EXPECT_TRUE(grows_by(&dpdk::io_counters::drop_no_flow, no_flow, 1));
    EXPECT_TRUE(rig().log.contains(mark, "Dropping packet: No link entry in rx table"));

    // The flow is really gone: attaching again opens a fresh one that works.
    const size_t mark2 = rig().log.mark();
    rig().io_srv->attach_recv_link(link);
    EXPECT_FALSE(rig().log.contains(mark2, "Cannot add to RX table", 100));
    {
        recv_io_if::sptr client = rig().io_srv->make_recv_client(
            link, 16, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; }, link, 0,
            [](frame_buff::uptr frame, recv_link_if* l, send_link_if*) {
                l->release_recv_buff(std::move(frame));
            });
        send(2);
        frame_buff::uptr frame = client->get_recv_buff(1000);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(same_bytes(*frame, test_payload(2, 20)));
        client->release_recv_buff(std::move(frame));
    }
    rig().io_srv->detach_recv_link(link);
}

// The receive table holds 128 flows: the attach beyond them raises (the
// service's own log line beside it), the refused link is not listed, and the
// flows already open go on working.
TEST(flow_table, attach_beyond_a_full_table_raises_and_lists_nothing)
{
    auto& srv = rig().io_srv;
    kernel_udp_socket sock(KERNEL_ADDR);
    const std::string remote = std::to_string(sock.port());
    std::vector<udp_dpdk_link::sptr> attached;
    const size_t mark = rig().log.mark();
    std::string refused;
    for (unsigned i = 0; i <= dpdk_io_service::RX_TABLE_ENTRIES && refused.empty(); ++i) {
        udp_dpdk_link::sptr link = udp_dpdk_link::make(KERNEL_ADDR, remote, tap_params(4));
        const size_t listed      = srv->get_link_snapshots().size();
        try {
            srv->attach_recv_link(link);
            attached.push_back(link);
        } catch (const ixo::runtime_error& e) {
            refused = e.what();
            EXPECT_EQ(srv->get_link_snapshots().size(), listed) << "the refused link was listed";
            const std::string local = std::to_string(rte_be_to_cpu_16(link->get_local_port()));
            EXPECT_EQ(refused,
                "DPDK: attach_recv_link: the receive table of the I/O service on lcore "
                    + std::to_string(srv->get_lcore_id()) + " is full (128 receive links); the link to "
                    + KERNEL_ADDR + ":" + remote + " (local UDP port " + local + " on port "
                    + std::to_string(PORT_ID) + ") is not attached: detach another receive link first");
        }
    }
    EXPECT_FALSE(refused.empty()) << "129 receive links attached";
    EXPECT_LE(attached.size(), dpdk_io_service::RX_TABLE_ENTRIES);
    EXPECT_TRUE(rig().log.contains(mark, "Could not add new RX list to table"));
    ASSERT_TRUE(srv->is_running());

    // A flow opened before the refusal still delivers.
    {
        recv_io_if::sptr client      = srv->make_recv_client(attached.front());
        const std::vector<uint8_t> p = test_payload(3, 40);
        sock.send_to(PORT_ADDR, rte_be_to_cpu_16(attached.front()->get_local_port()), p.data(), p.size());
        frame_buff::uptr f = client->get_recv_buff(2000);
        ASSERT_TRUE(f);
        EXPECT_TRUE(same_bytes(*f, p));
        client->release_recv_buff(std::move(f));
    }
    for (const udp_dpdk_link::sptr& link : attached)
        srv->detach_recv_link(link);
}

}} // namespace ixo::test
