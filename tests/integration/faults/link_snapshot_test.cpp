// The service's snapshot of its attached links and their clients, read from
// a user thread while the worker runs.
#include "faults_rig.hpp"
#include <gtest/gtest.h>
#include <ixolib/transport/dpdk_io_service_client.hpp>
#include <rte_byteorder.h>
#include <memory>
#include <vector>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

// The entry of one side of link, or null.
const dpdk::link_snapshot* side_of(
    const std::vector<dpdk::link_snapshot>& all, const udp_dpdk_link& link, bool is_recv)
{
    // Matches on direction and the two UDP ports only, not on addresses, so the first entry with
    // the same pair wins. The result points into the caller's vector and dangles once that vector
    // is reassigned or destroyed.
    for (const dpdk::link_snapshot& s : all) {
        if (s.is_recv == is_recv && s.local_port == link.get_local_port()
            && s.remote_port == link.get_remote_port())
            return &s;
    }
    return nullptr;
}

} // namespace

// Compares three snapshots of one link: idle, with one client on each side, and after both clients
// are destroyed. Each snapshot is a vector held by the test, so it has to be fetched again to show
// a change.
TEST(link_snapshot, shows_attached_sides_clients_and_frames_in_use)
{
    test_link tl(16);
    auto& srv                             = rig().io_srv;
    std::vector<dpdk::link_snapshot> snap = srv->get_link_snapshots();
    for (const bool is_recv : {true, false}) {
        const dpdk::link_snapshot* s = side_of(snap, *tl.link, is_recv);
        ASSERT_NE(s, nullptr) << (is_recv ? "receive" : "send") << " side";
        EXPECT_EQ(s->port_id, rig().port->id());
        EXPECT_EQ(s->local_ipv4, rig().port->ipv4_addr());
        EXPECT_EQ(s->remote_ipv4, tl.link->get_remote_ipv4());
        EXPECT_EQ(s->clients, 0u);
        EXPECT_EQ(s->frames_in_use, 0u);
    }

    {
        // Both clients live only in this block; their release at its end is what the last snapshot
        // checks.
        recv_io_if::sptr receiver = make_counting_recv_client(tl, 16, nullptr);
        send_io_if::sptr sender   = make_plain_send_client(tl, 4);
        // The counter covers the whole service, so the test takes a baseline before sending and
        // waits for a difference of exactly 2.
        const uint64_t delivered  = srv->get_counters().rx_delivered;
        tl.kernel_send(test_payload(0, 64));
        tl.kernel_send(test_payload(1, 64));
        // Without this wait the snapshot could be taken before the worker has delivered both
        // datagrams and show 0 or 1 frames.
        ASSERT_TRUE(wait_until([&] { return srv->get_counters().rx_delivered - delivered == 2; }, 1000));
        snap                                 = srv->get_link_snapshots();
        const dpdk::link_snapshot* recv_side = side_of(snap, *tl.link, true);
        const dpdk::link_snapshot* send_side = side_of(snap, *tl.link, false);
        ASSERT_TRUE(recv_side && send_side);
        EXPECT_EQ(recv_side->clients, 1u);
        // The test never calls get_recv_buff, so both frames still count as in use.
        EXPECT_EQ(recv_side->frames_in_use, 2u) << "two datagrams wait in the delivery ring";
        EXPECT_EQ(send_side->clients, 1u);
        // The test has taken no send buffer, yet all 4 frames the client was created with count as
        // in use.
        EXPECT_EQ(send_side->frames_in_use, 4u) << "the send client's working set";
    }
    snap = srv->get_link_snapshots();
    EXPECT_EQ(side_of(snap, *tl.link, true)->clients, 0u) << "destroyed clients are forgotten";
    EXPECT_EQ(side_of(snap, *tl.link, false)->clients, 0u);
}

// A receive client of several links takes the datagrams of each: every one
// of its links shows it, with the frames it holds (one set for them all).
TEST(link_snapshot, counts_a_client_of_several_links_on_each)
{
    test_link first(16, true, false);
    test_link second(16, true, false);
    auto& srv = rig().io_srv;
    {
        std::shared_ptr<dpdk_recv_io> client = make_recv_client(
            *srv, {first.link, second.link}, 16, io_service::accept_frame, io_service::release_to_link);
        const uint64_t delivered = srv->get_counters().rx_delivered;
        // Only the second link gets a datagram, yet the loop below expects 1 frame in use on both:
        // the count belongs to the client, not to the link that received it.
        second.kernel_send(test_payload(0, 64));
        ASSERT_TRUE(wait_until([&] { return srv->get_counters().rx_delivered - delivered == 1; }, 1000));
        const std::vector<dpdk::link_snapshot> snap = srv->get_link_snapshots();
        for (const test_link* tl : {&first, &second}) {
            const dpdk::link_snapshot* s = side_of(snap, *tl->link, true);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->clients, 1u) << (tl == &first ? "first" : "further") << " link";
            EXPECT_EQ(s->frames_in_use, 1u) << (tl == &first ? "first" : "further") << " link";
        }
    }
    // Taken after the client's block has closed, so both links must be back at 0 clients, not just
    // the first in its list.
    const std::vector<dpdk::link_snapshot> snap = srv->get_link_snapshots();
    EXPECT_EQ(side_of(snap, *first.link, true)->clients, 0u);
    EXPECT_EQ(side_of(snap, *second.link, true)->clients, 0u)
        << "the destroyed client stays on a further link";
}

}} // namespace ixo::test
