// What every data-path test shares: the DPDK context brought up once for the
// process, port 1 and its I/O service, the kernel peer at 192.168.10.2 on the
// far side of the port (a tap, or a veth pair on af_packet: the rig's port
// kind), the captured log, and small helpers.
#pragma once

#include "kernel_peer.hpp"
#include "log_capture.hpp"
#include "plain_clients.hpp"
#include "rig_env.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixolib/transport/io_if.hpp>
#include <ixolib/transport/link_if.hpp>
#include <rte_ether.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ixo { namespace test {

// The rig's layout: port 1 on 192.168.10.1/24, the kernel side at .2.
constexpr const char* PORT_ADDR   = "192.168.10.1";
constexpr const char* KERNEL_ADDR = "192.168.10.2";
constexpr uint16_t PORT_ID        = 1;
// Largest payload a tap link carries: MTU 1500 - 42 bytes of headers.
constexpr size_t MAX_FRAME = 1458;
// Largest payload the links of the tests carry on a veth port: MTU 9000 -
// 42, which the rig's af_packet ring frames (framesz=9216) hold both ways.
constexpr size_t VETH_MAX_FRAME = 8958;

// The rig's port kind, from IXO_RIG_PORT_KIND: the tap by default.
enum class port_kind { tap, veth };
port_kind rig_port_kind();
// The largest payload of the rig's port kind: MAX_FRAME or VETH_MAX_FRAME.
size_t max_frame();

struct datapath_rig
{
    static datapath_rig& get();

    // Brings the context up and waits for the kernel side; raises on failure.
    void init();
    void shutdown();

    transport::dpdk::dpdk_ctx::sptr ctx;
    std::shared_ptr<transport::dpdk_io_service> io_srv;
    transport::dpdk::dpdk_port* port = nullptr;
    std::string kernel_ifname;
    struct rte_ether_addr kernel_mac = {};
    log_capture log;
};

inline datapath_rig& rig()
{
    return datapath_rig::get();
}

// Link parameters with frame sizes at the limit of the rig's port kind.
transport::link_params_t tap_params(size_t num_frames = 64);

// A UDP link from port 1 to a fresh kernel socket, both sides attached;
// detached again on destruction (destroy the link's clients first).
class test_link
{
public:
    explicit test_link(size_t num_frames = 64, bool attach_recv = true, bool attach_send = true);
    ~test_link();
    test_link(const test_link&)            = delete;
    test_link& operator=(const test_link&) = delete;

    uint16_t local_port() const; // host order
    // One datagram from the kernel socket to the link's local port.
    void kernel_send(const std::vector<uint8_t>& payload);

    kernel_udp_socket sock;
    transport::udp_dpdk_link::sptr link;

private:
    bool _recv_attached;
    bool _send_attached;
};

// A receive client that accepts every frame and whose flow-control callback
// gives each released frame back to the link, counting the calls.
transport::recv_io_if::sptr make_counting_recv_client(
    test_link& tl, size_t num_frames, std::atomic<size_t>* fc_calls);

// A send client whose send callback transmits through the link.
transport::send_io_if::sptr make_plain_send_client(
    test_link& tl, size_t num_frames, transport::io_service::send_fc_callback_t fc_cb = nullptr);

// Payload number seq: its size and bytes depend on seq, so a lost, reordered
// or damaged datagram shows.
std::vector<uint8_t> test_payload(uint32_t seq, size_t size);
// Size of datagram seq in a mixed-size series: 0, 1, max_frame() and sizes
// between.
size_t mixed_size(uint32_t seq);

bool same_bytes(const transport::frame_buff& frame, const std::vector<uint8_t>& expected);

// True when the running test's suite is the only one selected. Suites that
// leave the I/O service unusable run only so (each in a rig of its own).
bool suite_runs_alone();

// Free buffers of the port's receive pool, once nothing is in flight: waits
// until the count holds still.
unsigned rx_pool_settled();

// A send client that keeps one empty frame queued that it never sends: the
// worker asks its flow-control callback once per pass, so the callback numbers
// the worker's passes and can hold the worker for a moment while a test
// queues frames without racing it. Create it before the clients it observes
// (clients of a port are served in connection order).
class pass_marker
{
public:
    explicit pass_marker(test_link& tl);
    ~pass_marker();

    // The number of the worker's current pass (worker thread only).
    uint64_t pass() const { return _passes.load(std::memory_order_relaxed); }
    // Returns once the worker is held inside the marker's callback.
    void hold();
    // Lets the worker go on with the rest of the pass.
    void release();

private:
    std::atomic<uint64_t> _passes{0};
    std::atomic<bool> _hold{false};
    std::atomic<bool> _held{false};
    transport::send_io_if::sptr _client;
};

}} // namespace ixo::test
