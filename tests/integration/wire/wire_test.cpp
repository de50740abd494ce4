// The virtual wire (sim/) with the transport on top, at the users'
// 8000-byte frames, which no tap carries: the port comes up with what the
// transport requires, the simulated device answers ARP, and sinks, echoes
// and sources datagrams. Run in a rig configured for the wire (see
// CMakeLists.txt here).
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/udp_dpdk_link.hpp"
#include "plain_clients.hpp"
#include "rig_env.hpp"
#include "sim_device.hpp"
#include "wire_layout.hpp"
#include <gtest/gtest.h>
#include <ixo/device_addr.hpp>
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk_io_service_client.hpp>
#include <ixolib/transport/io_if.hpp>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using namespace ::ixo::sim;
using namespace ::ixo::transport;

namespace {

constexpr size_t NUM_FRAMES = 511;
// Frames in flight in the echo test: well inside the clients' rings.
constexpr uint32_t WINDOW = 128;

struct wire_env
{
    dpdk::dpdk_ctx::sptr ctx;
    std::shared_ptr<dpdk_io_service> io_srv;
    dpdk::dpdk_port* port = nullptr;
    sim_device* dev       = nullptr; // never freed: the worker polls it until exit
};

wire_env& env()
{
    static wire_env e;
    return e;
}

udp_dpdk_link::sptr make_link()
{
    return udp_dpdk_link::make(
        WIRE_DEVICE_ADDR, std::to_string(WIRE_DEVICE_PORT), link_params(WIRE_PAYLOAD, NUM_FRAMES));
}

send_io_if::sptr make_sender(const udp_dpdk_link::sptr& link)
{
    return make_plain_send_client(*env().io_srv, link, NUM_FRAMES);
}

recv_io_if::sptr make_receiver(const udp_dpdk_link::sptr& link)
{
    return make_plain_recv_client(*env().io_srv, link, NUM_FRAMES);
}

// Payload seq: every byte depends on seq and position.
void fill(frame_buff& frame, uint32_t seq)
{
    auto* p = static_cast<uint8_t*>(frame.data());
    for (size_t i = 0; i < WIRE_PAYLOAD; ++i)
        p[i] = static_cast<uint8_t>(seq * 131u + i * 7u + (i >> 8));
    frame.set_packet_size(WIRE_PAYLOAD);
}

bool same(const frame_buff& frame, uint32_t seq)
{
    if (frame.packet_size() != WIRE_PAYLOAD)
        return false;
    const auto* p = static_cast<const uint8_t*>(frame.data());
    for (size_t i = 0; i < WIRE_PAYLOAD; ++i) {
        if (p[i] != static_cast<uint8_t>(seq * 131u + i * 7u + (i >> 8)))
            return false;
    }
    return true;
}

} // namespace

TEST(wire, port_carries_jumbo_frames_and_the_device_answers_arp)
{
    EXPECT_GE(env().port->mtu(), WIRE_PAYLOAD + 42);
    EXPECT_EQ(env().ctx->get_port_link_status(WIRE_PORT_ID), 1);
    udp_dpdk_link::sptr link = make_link();
    env().io_srv->attach_send_link(link);
    // Only the device's ARP reply can have told the port this MAC.
    struct rte_ether_addr mac = link->get_remote_mac();
    EXPECT_TRUE(rte_is_same_ether_addr(&mac, &env().dev->mac));
    EXPECT_GE(env().dev->arp_replies.load(), 1u);
    env().io_srv->detach_send_link(link);
}

TEST(wire, sink_counts_every_frame_and_byte)
{
    constexpr uint64_t count = 3000;
    env().dev->mode.store(sim_mode::sink);
    udp_dpdk_link::sptr link = make_link();
    env().io_srv->attach_send_link(link);
    const uint64_t sunk0 = env().dev->sunk.load(), bytes0 = env().dev->sunk_bytes.load();
    {
        send_io_if::sptr client = make_sender(link);
        for (uint64_t i = 0; i < count; ++i) {
            frame_buff::uptr frame = client->get_send_buff(1000);
            ASSERT_TRUE(frame) << "no buffer for frame " << i;
            // The payload starts a cache line, apart from the headers' line.
            ASSERT_EQ(reinterpret_cast<uintptr_t>(frame->data()) % 64, 0u) << "frame " << i;
            frame->set_packet_size(WIRE_PAYLOAD);
            client->release_send_buff(std::move(frame));
        }
    }
    EXPECT_TRUE(wait_until([&] { return env().dev->sunk.load() - sunk0 >= count; }, 2000));
    EXPECT_EQ(env().dev->sunk.load() - sunk0, count);
    EXPECT_EQ(env().dev->sunk_bytes.load() - bytes0, count * WIRE_PAYLOAD);
    env().io_srv->detach_send_link(link);
}

TEST(wire, echo_brings_every_frame_back_unchanged_in_order)
{
    constexpr uint32_t count = 2000;
    env().dev->mode.store(sim_mode::echo);
    udp_dpdk_link::sptr link = make_link();
    env().io_srv->attach_recv_link(link);
    env().io_srv->attach_send_link(link);
    {
        send_io_if::sptr sender   = make_sender(link);
        recv_io_if::sptr receiver = make_receiver(link);
        uint32_t sent             = 0;
        for (uint32_t got = 0; got < count; ++got) {
            while (sent < count && sent - got < WINDOW) {
                frame_buff::uptr frame = sender->get_send_buff(1000);
                ASSERT_TRUE(frame) << "no buffer for frame " << sent;
                fill(*frame, sent++);
                sender->release_send_buff(std::move(frame));
            }
            frame_buff::uptr frame = receiver->get_recv_buff(1000);
            ASSERT_TRUE(frame) << "frame " << got << " never came back";
            ASSERT_TRUE(same(*frame, got)) << "frame " << got << " came back changed or out of order";
            receiver->release_recv_buff(std::move(frame));
        }
        EXPECT_FALSE(receiver->get_recv_buff(50)) << "more frames came back than were sent";
    }
    env().dev->mode.store(sim_mode::sink);
    env().io_srv->detach_send_link(link);
    env().io_srv->detach_recv_link(link);
}

TEST(wire, source_delivers_numbered_frames_with_gaps_only_where_drops_were_counted)
{
    constexpr uint64_t count = 20000;
    udp_dpdk_link::sptr link = make_link();
    env().io_srv->attach_recv_link(link);
    {
        recv_io_if::sptr receiver      = make_receiver(link);
        const dpdk::io_counters before = env().io_srv->get_counters();
        env().dev->source_to.store(link->get_local_port());
        uint64_t last = 0, gaps = 0;
        for (uint64_t i = 0; i < count; ++i) {
            frame_buff::uptr frame = receiver->get_recv_buff(1000);
            ASSERT_TRUE(frame) << "only " << i << " frames arrived";
            ASSERT_EQ(frame->packet_size(), WIRE_PAYLOAD);
            uint64_t seq = 0;
            std::memcpy(&seq, frame->data(), sizeof(seq));
            if (i > 0) {
                ASSERT_GT(seq, last) << "frame " << i << " out of order";
                gaps += seq - last - 1;
            }
            last = seq;
            receiver->release_recv_buff(std::move(frame));
        }
        env().dev->source_to.store(0);
        const dpdk::io_counters after = env().io_srv->get_counters();
        // Every missing number was a frame the worker dropped and counted.
        EXPECT_LE(gaps, after.drop_recv_ring_full - before.drop_recv_ring_full);
    }
    env().io_srv->detach_recv_link(link);
}

// A receive client holds at most its frame count: then both its rings have
// room for every frame, and every frame it releases reaches its flow-control
// callback. At full speed the receive path still fills the delivery ring
// while the release ring holds frames, the release ring overflows and those
// frames would be freed without the callback, unless the receive path counts
// a client as full at its frame count.
TEST(wire, every_released_frame_reaches_flow_control_at_full_speed)
{
    udp_dpdk_link::sptr link = make_link();
    env().io_srv->attach_recv_link(link);
    {
        recv_io_if::sptr receiver      = make_receiver(link);
        const dpdk::io_counters before = env().io_srv->get_counters();
        env().dev->source_to.store(link->get_local_port());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            if (frame_buff::uptr frame = receiver->get_recv_buff(100))
                receiver->release_recv_buff(std::move(frame));
        }
        env().dev->source_to.store(0);
        while (frame_buff::uptr frame = receiver->get_recv_buff(100))
            receiver->release_recv_buff(std::move(frame));
        // Delivered and released are counted by the worker; give it passes.
        dpdk::io_counters after;
        wait_until(
            [&] {
                after = env().io_srv->get_counters();
                return after.rx_released - before.rx_released == after.rx_delivered - before.rx_delivered;
            },
            1000);
        EXPECT_EQ(after.rx_released - before.rx_released, after.rx_delivered - before.rx_delivered);
    }
    env().io_srv->detach_recv_link(link);
}

// A receive client that holds a few frames while the worker is busy with
// another flow on every pass: the frames it releases still come back to its
// flow-control callback soon, though busy passes on a port with many
// clients take back released frames from a few of them in turn.
TEST(wire, few_released_frames_come_back_while_another_flow_floods)
{
    constexpr uint16_t first_port = 45000; // the source takes this and the next in turn
    constexpr unsigned kept       = 3;
    // Clients of links nobody sends to: the port has more clients than a
    // busy pass takes back from.
    constexpr uint16_t idle_links = dpdk_io_service::RELEASE_TURNS + 2;
    std::vector<udp_dpdk_link::sptr> links;
    for (uint16_t p = first_port; p < first_port + 2 + idle_links; ++p) {
        links.push_back(udp_dpdk_link::make(WIRE_PORT_ID, WIRE_DEVICE_ADDR, std::to_string(WIRE_DEVICE_PORT),
            std::to_string(p), link_params(WIRE_PAYLOAD, NUM_FRAMES)));
        env().io_srv->attach_recv_link(links.back());
    }
    std::atomic<unsigned> accepted{0}, released{0};
    {
        // The flooded flow's client, always emptied by a thread of its own.
        recv_io_if::sptr flooded = make_receiver(links[0]);
        std::vector<recv_io_if::sptr> idle;
        for (uint16_t l = 2; l < 2 + idle_links; ++l)
            idle.push_back(make_receiver(links[l]));
        // The other accepts its first few frames only.
        recv_io_if::sptr few = env().io_srv->make_recv_client(
            links[1], 16,
            [&accepted](
                frame_buff::uptr&, recv_link_if*, send_link_if*) { return accepted.fetch_add(1) < kept; },
            links[1], 0,
            [&released](frame_buff::uptr frame, recv_link_if* link, send_link_if*) {
                released.fetch_add(1);
                link->release_recv_buff(std::move(frame));
            });
        std::atomic<bool> stop{false};
        std::thread drain([&] {
            while (!stop.load())
                if (frame_buff::uptr frame = flooded->get_recv_buff(10))
                    flooded->release_recv_buff(std::move(frame));
        });
        env().dev->source_flows.store(2);
        env().dev->source_to.store(links[0]->get_local_port());
        for (unsigned i = 0; i < kept; ++i) {
            frame_buff::uptr frame = few->get_recv_buff(1000);
            ASSERT_TRUE(frame) << "frame " << i;
            few->release_recv_buff(std::move(frame));
        }
        // Still flooding: every pass receives.
        EXPECT_TRUE(wait_until([&] { return released.load() == kept; }, 500))
            << released.load() << " of " << kept << " released frames came back";
        env().dev->source_to.store(0);
        stop.store(true);
        drain.join();
        env().dev->source_flows.store(1);
    }
    for (auto& link : links)
        env().io_srv->detach_recv_link(link);
}

// One receive client for several links: the frames of all of them come on
// its one ring, each names its own link, the client's frame count covers
// them together, a link of it cannot be detached while it lives, and its
// going leaves every link free to detach.
TEST(wire, one_client_carries_several_links_frames_each_naming_its_link)
{
    constexpr uint16_t first_port = 46000; // the source takes these in turn
    constexpr uint16_t flows      = 4;
    constexpr size_t frames       = 64;
    std::vector<udp_dpdk_link::sptr> links;
    std::vector<recv_link_if::sptr> recv_links;
    for (uint16_t p = first_port; p < first_port + flows; ++p) {
        links.push_back(udp_dpdk_link::make(WIRE_PORT_ID, WIRE_DEVICE_ADDR, std::to_string(WIRE_DEVICE_PORT),
            std::to_string(p), link_params(WIRE_PAYLOAD, frames)));
        env().io_srv->attach_recv_link(links.back());
        recv_links.push_back(links.back());
    }
    std::atomic<size_t> released{0};
    {
        std::shared_ptr<dpdk_recv_io> client = make_recv_client(
            *env().io_srv, recv_links, frames,
            [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; },
            [&released](frame_buff::uptr frame, recv_link_if* link, send_link_if*) {
                released.fetch_add(1);
                link->release_recv_buff(std::move(frame));
            });
        EXPECT_THROW(env().io_srv->detach_recv_link(links[2]), ixo::runtime_error);
        const dpdk::io_counters before = env().io_srv->get_counters();
        env().dev->source_flows.store(flows);
        env().dev->source_to.store(links[0]->get_local_port());
        // Held, the client's frames stop the delivery: no more than its
        // count come, whichever links they are of.
        std::vector<frame_buff*> held;
        std::vector<size_t> per_link(flows, 0);
        while (held.size() < frames + 1) {
            frame_buff* got[16];
            const size_t n = client->get_recv_buffs(got, 16, 200);
            if (n == 0)
                break;
            for (size_t i = 0; i < n; ++i) {
                recv_link_if* link = client->link_of(got[i]);
                const auto at      = std::find_if(recv_links.begin(), recv_links.end(),
                         [link](const recv_link_if::sptr& l) { return l.get() == link; });
                ASSERT_NE(at, recv_links.end()) << "a frame of none of the client's links";
                ++per_link[static_cast<size_t>(at - recv_links.begin())];
                held.push_back(got[i]);
            }
        }
        EXPECT_EQ(held.size(), frames);
        for (uint16_t l = 0; l < flows; ++l)
            EXPECT_GT(per_link[l], 0u) << "no frame of link " << l;
        EXPECT_TRUE(wait_until(
            [&] { return env().io_srv->get_counters().drop_recv_ring_full > before.drop_recv_ring_full; },
            1000))
            << "frames beyond the client's count were not dropped as ring-full";
        // Released, they come back through flow control, and frames flow again.
        client->release_recv_buffs(held.data(), held.size());
        EXPECT_TRUE(wait_until([&] { return released.load() >= frames; }, 1000)) << released.load();
        frame_buff::uptr again = client->get_recv_buff(1000);
        EXPECT_TRUE(again) << "no frame after the release";
        client->release_recv_buff(std::move(again));
        env().dev->source_to.store(0);
        env().dev->source_flows.store(1);
    }
    for (auto& link : links)
        EXPECT_NO_THROW(env().io_srv->detach_recv_link(link));
}

TEST(wire, one_client_for_several_links_refuses_no_link_and_a_link_twice)
{
    udp_dpdk_link::sptr link = make_link();
    env().io_srv->attach_recv_link(link);
    auto keep = [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; };
    auto give = [](frame_buff::uptr frame, recv_link_if* l, send_link_if*) {
        l->release_recv_buff(std::move(frame));
    };
    const std::vector<std::vector<recv_link_if::sptr>> wrong = {{}, {link, link}};
    for (const auto& links : wrong)
        EXPECT_THROW(make_recv_client(*env().io_srv, links, 16, keep, give), ixo::value_error)
            << links.size();
    env().io_srv->detach_recv_link(link);
}

// Send clients flooding one port that takes a burst per pass (the device
// sinks what the worker's receive poll brings back): each client gets a
// fair share of what the port takes, whatever its place in connection
// order, and none waits for ever.
TEST(wire, flooding_send_clients_share_the_port_fairly)
{
    constexpr size_t clients = 4;
    // Sets that the transmit pool holds together.
    constexpr size_t frames_each = 64;
    env().dev->mode.store(sim_mode::sink);
    udp_dpdk_link::sptr link = make_link();
    env().io_srv->attach_send_link(link);
    std::atomic<uint64_t> sent[clients] = {};
    {
        std::vector<send_io_if::sptr> senders;
        for (size_t c = 0; c < clients; ++c) {
            senders.push_back(env().io_srv->make_send_client(
                link, frames_each,
                [&sent, c](frame_buff::uptr frame, send_link_if* l) {
                    sent[c].fetch_add(1, std::memory_order_relaxed);
                    l->release_send_buff(std::move(frame));
                },
                link, 0, nullptr, nullptr));
        }
        // Every client's ring kept full: the port is the limit throughout.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) {
            for (auto& sender : senders) {
                frame_buff* frames[16];
                const size_t n = sender->get_send_buffs(frames, 16, 0);
                for (size_t i = 0; i < n; ++i)
                    frames[i]->set_packet_size(WIRE_PAYLOAD);
                sender->release_send_buffs(frames, n);
            }
        }
        uint64_t total = 0;
        for (auto& s : sent)
            total += s.load();
        ASSERT_GT(total, 1000u);
        for (size_t c = 0; c < clients; ++c)
            EXPECT_GE(sent[c].load() * 2 * clients, total)
                << "client " << c << " sent " << sent[c].load() << " of " << total;
    }
    env().io_srv->detach_send_link(link);
}

}} // namespace ixo::test

int main(int argc, char** argv)
{
    using namespace ixo::test;
    ::testing::InitGoogleTest(&argc, argv);
    wire_env& e = env();
    try {
        e.ctx = ixo::transport::dpdk::dpdk_ctx::get();
        e.ctx->init(ixo::device_addr_t("use_dpdk=1"));
        e.port = e.ctx->get_port(WIRE_PORT_ID);
        if (e.port == nullptr)
            throw std::runtime_error("no port 0: run in a rig configured for the wire");
        e.dev = new sim_device;
        rte_ether_unformat_addr(WIRE_DEVICE_MAC, &e.dev->mac);
        inet_pton(AF_INET, WIRE_DEVICE_ADDR, &e.dev->ipv4);
        e.dev->udp_port       = rte_cpu_to_be_16(WIRE_DEVICE_PORT);
        e.dev->source_pool    = e.port->rx_pool();
        e.dev->source_ipv4    = e.port->ipv4_addr();
        e.dev->source_mac     = e.port->mac_addr();
        e.dev->source_payload = WIRE_PAYLOAD;
        e.dev->install(WIRE_PORT_ID);
        e.io_srv = e.ctx->get_io_service(WIRE_PORT_ID);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "wire_test: bring-up failed: %s\n", ex.what());
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    e.io_srv.reset();
    e.ctx.reset();
    return rc;
}
