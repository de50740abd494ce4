// Clients that outlive their service's worker. A callback that raises stops
// the worker; the clients' disconnect
// requests then cannot be served, so their destructors give the frames in
// their rings back themselves. Runs in a rig of its own: the service stays
// stopped.
#include "faults_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>
#include <rte_mempool.h>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(stopped_worker, destroyed_clients_give_their_frames_back_unsent)
{
    if (!suite_runs_alone())
        GTEST_SKIP() << "stops the I/O service: run alone, --gtest_filter=stopped_worker.*";
    constexpr size_t NUM_FRAMES = 8;
    auto& srv                   = rig().io_srv;
    struct rte_mempool* rx_pool = rig().port->rx_pool();
    struct rte_mempool* tx_pool = rig().port->tx_pool();
    kernel_udp_socket sock(KERNEL_ADDR);
    udp_dpdk_link::sptr link = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), tap_params(16));
    srv->attach_recv_link(link);
    srv->attach_send_link(link);
    const unsigned rx_before = rx_pool_settled();
    const unsigned tx_before = rte_mempool_avail_count(tx_pool);

    // Three datagrams wait in the receive client's delivery ring.
    recv_io_if::sptr receiver = rig().io_srv->make_recv_client(
        link, NUM_FRAMES, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; }, link, 0,
        [](frame_buff::uptr f, recv_link_if* l, send_link_if*) { l->release_recv_buff(std::move(f)); });
    const uint64_t delivered = srv->get_counters().rx_delivered;
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> p = test_payload(i, 100);
        sock.send_to(PORT_ADDR, rte_be_to_cpu_16(link->get_local_port()), p.data(), p.size());
    }
    ASSERT_TRUE(wait_until([&] { return srv->get_counters().rx_delivered - delivered == 3; }, 1000));
    EXPECT_EQ(rx_pool_settled(), rx_before - 3);

    // Two filled frames wait in the send client's send ring (its flow
    // control refuses, then raises), the rest of its buffers in its free ring.
    std::atomic<bool> raise{false};
    send_io_if::sptr sender = srv->make_send_client(
        link, NUM_FRAMES, [](frame_buff::uptr f, send_link_if* l) { l->release_send_buff(std::move(f)); },
        link, 0, nullptr,
        [&](size_t) -> bool {
            if (raise.load())
                throw std::runtime_error("flow control gave up");
            return false;
        });
    for (uint32_t i = 0; i < 2; ++i) {
        frame_buff::uptr frame = sender->get_send_buff(1000);
        ASSERT_TRUE(frame);
        std::memset(frame->data(), 0x5a, 50);
        frame->set_packet_size(50);
        sender->release_send_buff(std::move(frame));
    }
    EXPECT_EQ(rte_mempool_avail_count(tx_pool), tx_before - NUM_FRAMES);

    raise = true;
    ASSERT_TRUE(wait_until([&] { return !srv->is_running(); }, 1000));

    const size_t mark = rig().log.mark();
    receiver.reset();
    EXPECT_EQ(rte_mempool_avail_count(rx_pool), rx_before) << "the delivered frames leaked";
    EXPECT_TRUE(rig().log.contains(mark, "Freed 3 frames of a client whose worker had stopped"));
    sender.reset();
    EXPECT_EQ(rte_mempool_avail_count(tx_pool), tx_before) << "the send client's frames leaked";
    EXPECT_TRUE(rig().log.contains(mark, "Freed 8 frames of a client whose worker had stopped"));
    std::vector<uint8_t> buf(2048);
    EXPECT_LT(sock.recv(buf.data(), buf.size(), 100), 0) << "a frame was sent without the worker";
    // The service lets go of the send side all the same, so that the link,
    // which holds the context, does not keep the service alive for ever.
    EXPECT_THROW(srv->detach_send_link(link), ixo::runtime_error);
}

}} // namespace ixo::test
