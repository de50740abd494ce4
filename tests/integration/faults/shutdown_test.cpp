// Shutting down while datagrams still arrive: clients destroyed with frames
// in their rings, links detached and finally the context torn down at exit,
// all under a kernel flood. No buffer may be lost and nothing may hang.
// Runs in a rig of its own: the flood goes on while the process exits.
#include "faults_rig.hpp"
#include <ixo/utils/sleep.hpp>
#include <gtest/gtest.h>
#include <rte_mempool.h>
#include <array>
#include <atomic>
#include <memory>
#include <cstring>
#include <thread>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

// Kernel UDP sender to the port as fast as the kernel takes datagrams. It is
// never destroyed: it may still send while the process exits.
class kernel_flood
{
public:
    void start(std::vector<uint16_t> ports)
    {
        _ports  = std::move(ports);
        _run    = true;
        _thread = new ctrl_thread("kernel-flood", [this] { _send_loop(); });
        _thread->detach();
    }
    // Pauses and waits until the loop is idle.
    void pause()
    {
        _run = false;
        while (_busy.load())
            ixo::sleep_for_monotonic(std::chrono::milliseconds(1));
    }
    void resume() { _run = true; }
    uint64_t sent() const { return _sent.load(); }

private:
    void _send_loop()
    {
        const std::vector<uint8_t> payload = test_payload(0, 1000);
        for (size_t i = 0;; ++i) {
            _busy = _run.load();
            if (!_busy) {
                ixo::sleep_for_monotonic(std::chrono::milliseconds(1));
                continue;
            }
            try {
                _sock.send_to(PORT_ADDR, _ports[i % _ports.size()], payload.data(), payload.size());
                _sent.fetch_add(1);
            } catch (const std::exception&) {
                // The kernel's queue is full: the tap is behind. Go on.
            }
        }
    }

    kernel_udp_socket _sock{KERNEL_ADDR};
    std::vector<uint16_t> _ports;
    std::atomic<bool> _run{false};
    std::atomic<bool> _busy{false};
    std::atomic<uint64_t> _sent{0};
    ctrl_thread* _thread = nullptr;
};

// Reachable to the end, so a leak checker does not count it.
kernel_flood* the_flood = nullptr;

} // namespace

TEST(shutdown_under_load, teardown_loses_no_buffer_and_hangs_nothing)
{
    if (!suite_runs_alone())
        GTEST_SKIP()
            << "floods the port while the process exits: run alone, --gtest_filter=shutdown_under_load.*";
    watchdog guard(30, "shutdown under load");
    struct rte_mempool* tx_pool = rig().port->tx_pool();
    const unsigned rx_before    = rx_pool_settled();
    const unsigned tx_before    = rte_mempool_avail_count(tx_pool);
    EXPECT_EQ(tx_before, tx_pool->size);

    // Two links, each with a receive client and a send client.
    auto links = std::make_unique<std::array<std::unique_ptr<test_link>, 2>>();
    std::vector<recv_io_if::sptr> receivers;
    std::vector<send_io_if::sptr> senders;
    std::vector<uint16_t> ports;
    for (auto& tl : *links) {
        tl = std::make_unique<test_link>(64);
        receivers.push_back(make_counting_recv_client(*tl, 64, nullptr));
        senders.push_back(make_plain_send_client(*tl, 32));
        ports.push_back(tl->local_port());
    }
    the_flood = new kernel_flood();
    the_flood->start(ports);

    // A user thread: it takes and gives back most received frames but leaves
    // some in the delivery rings, and keeps the send rings busy.
    std::atomic<bool> users_run{true};
    auto user                = std::make_unique<ctrl_thread>("faults-user", [&] {
        for (uint64_t n = 0; users_run; ++n) {
            for (size_t i = 0; i < receivers.size(); ++i) {
                if (n % 8 != 7) {
                    if (frame_buff::uptr frame = receivers[i]->get_recv_buff(0))
                        receivers[i]->release_recv_buff(std::move(frame));
                }
                if (frame_buff::uptr frame = senders[i]->get_send_buff(0)) {
                    std::memset(frame->data(), 0x33, 200);
                    frame->set_packet_size(200);
                    senders[i]->release_send_buff(std::move(frame));
                }
            }
            if (n % 64 == 63)
                ixo::sleep_for_monotonic(std::chrono::microseconds(100));
        }
    });
    const uint64_t delivered = rig().io_srv->get_counters().rx_delivered;
    const uint64_t sent      = rig().io_srv->get_counters().tx_frames;
    ixo::sleep_for_monotonic(std::chrono::milliseconds(300));
    EXPECT_GT(rig().io_srv->get_counters().rx_delivered - delivered, 100u) << "no load on the receive side";
    EXPECT_GT(rig().io_srv->get_counters().tx_frames - sent, 100u) << "no load on the send side";

    // Tear down under the flood: users stop, clients go with whatever is in
    // their rings, then the links.
    users_run = false;
    user.reset();
    // This thread takes the tap's signals meanwhile, as a user's would.
    block_tap_signals(false);
    {
        watchdog teardown(10, "destroying clients and detaching links under load");
        receivers.clear();
        senders.clear();
        links.reset();
    }
    block_tap_signals(true);
    EXPECT_TRUE(rig().io_srv->is_running());

    // Every buffer is back once nothing is in flight.
    const uint64_t flooded = the_flood->sent();
    the_flood->pause();
    EXPECT_GT(flooded, 1000u);
    EXPECT_EQ(rx_pool_settled(), rx_before) << "receive buffers lost";
    EXPECT_TRUE(wait_until([&] { return rte_mempool_avail_count(tx_pool) == tx_before; }, 1000))
        << rte_mempool_avail_count(tx_pool) << " of " << tx_before << " transmit buffers back";
    // And the counters account for every frame the port received.
    const dpdk::io_counters c = rig().io_srv->get_counters();
    uint64_t accounted        = c.rx_delivered + c.arp_received;
#define IXO_FAULTS_ADD_DROPS(name, text)                                                                     \
    if (std::strncmp(#name, "drop_", 5) == 0)                                                                \
        accounted += c.name;
    IXO_DPDK_IO_COUNTERS(IXO_FAULTS_ADD_DROPS)
#undef IXO_FAULTS_ADD_DROPS
    EXPECT_EQ(accounted, c.rx_frames) << c;

    // The flood goes on while the process exits and tears the context down
    // (main's exit watchdog bounds that).
    the_flood->resume();
}

}} // namespace ixo::test
