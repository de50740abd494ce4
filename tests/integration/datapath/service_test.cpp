// Requests served by the running worker, and a send link that needs no ARP.
#include "io_service_peer.hpp"
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <net/ethernet.h>
#include <rte_arp.h>
#include <chrono>
#include <cstring>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(service, unknown_reason_is_logged_and_completed)
{
    // Marked before the request goes in, so a match below can only come from lines logged after
    // this point.
    const size_t mark   = rig().log.mark();
    // The cast forces in a reason the worker has no case for. The submitter must still be woken
    // with 0 rather than left waiting.
    dpdk::wait_req* req = dpdk::wait_req_create(static_cast<dpdk::wait_reason>(9), nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(transport::io_service_test_peer::submit_wait(*rig().io_srv, req, 1000000), 0);
    dpdk::wait_req_unref(req);
    EXPECT_TRUE(rig().log.contains(mark, "Invalid reason associated with wait request"));
    EXPECT_TRUE(rig().io_srv->is_running());
}

TEST(service, broadcast_send_link_needs_no_arp)
{
    // Watches the wire for ARP requests the port sends.
    raw_link_socket arp_watch(rig().kernel_ifname, ETH_P_ARP);
    // Bound to the wildcard address because Linux does not deliver broadcast datagrams to a socket
    // bound to one unicast address.
    kernel_udp_socket sock("0.0.0.0");
    udp_dpdk_link::sptr link =
        udp_dpdk_link::make("192.168.10.255", std::to_string(sock.port()), tap_params(16));
    // The counter runs on across the tests sharing this rig, so only its change over the attach
    // counts.
    const uint64_t arp_requests = rig().io_srv->get_counters().arp_requests;
    const auto start            = std::chrono::steady_clock::now();
    rig().io_srv->attach_send_link(link);
    // An unanswered ARP request waits 3 s at first, so finishing within 500 ms rules out that
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    const struct rte_ether_addr mac = link->get_remote_mac();
    EXPECT_TRUE(rte_is_broadcast_ether_addr(&mac));
    EXPECT_EQ(rig().io_srv->get_counters().arp_requests, arp_requests);
    // Reads until 100 ms pass with no frame. ARP replies may turn up; only requests fail the test.
    for (;;) {
        const std::vector<uint8_t> frame = arp_watch.recv_incoming(100);
        if (frame.empty())
            break;
        // Too short to hold both headers, so the cast below would read past its end.
        if (frame.size() < sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr))
            continue;
        const auto* arp = reinterpret_cast<const rte_arp_hdr*>(frame.data() + sizeof(rte_ether_hdr));
        EXPECT_NE(arp->arp_opcode, rte_cpu_to_be_16(RTE_ARP_OP_REQUEST)) << "the port asked ARP";
    }

    {
        // The client lives in this inner scope so that it is gone before the link is detached.
        send_io_if::sptr client = rig().io_srv->make_send_client(
            link, 4, [](frame_buff::uptr f, send_link_if* l) { l->release_send_buff(std::move(f)); }, link, 0,
            nullptr, nullptr);
        frame_buff::uptr frame = client->get_send_buff(1000);
        ASSERT_TRUE(frame);
        const std::vector<uint8_t> bytes = test_payload(3, 77);
        std::memcpy(frame->data(), bytes.data(), bytes.size());
        frame->set_packet_size(bytes.size());
        client->release_send_buff(std::move(frame));
        // Larger than the 77 bytes sent, so an overlong datagram shows in n instead of being cut
        // to fit.
        std::vector<uint8_t> buf(2048);
        const ssize_t n = sock.recv(buf.data(), buf.size(), 1000);
        ASSERT_EQ(n, 77) << "the broadcast datagram did not reach the kernel";
        buf.resize(77);
        EXPECT_EQ(buf, bytes);
    }
    rig().io_srv->detach_send_link(link);
}

}} // namespace ixo::test
