// The tap benchmarks run inside the test rig (tests/rig, --ports 1): port 0
// of the rig is 192.168.20.1/24, the kernel's end of its tap 192.168.20.2.
// Each mode prints "RESULT <name> <value>" lines on stdout for scripts/bench.
#pragma once

#include <rte_ether.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ixo { namespace transport {
class recv_io_if;
namespace dpdk {
class dpdk_ctx;
}
}} // namespace ixo::transport

namespace ixo { namespace bench {

constexpr const char* PORT_ADDR   = "192.168.20.1";
constexpr const char* KERNEL_ADDR = "192.168.20.2";
constexpr uint16_t PORT_ID        = 0;
// Largest payload through a tap: MTU 1500 - 42 bytes of headers.
constexpr size_t TAP_PAYLOAD = 1458;
// Largest UDP payload at MTU 1500 (IPv4 and UDP headers only: the kernel's
// own interfaces); above it the veth pairs of the kernel runs go jumbo.
constexpr size_t ETHERNET_MAX_UDP_PAYLOAD = 1472;
// MTU of a jumbo veth pair, as the rig's veth port kind.
constexpr unsigned JUMBO_MTU = 9000;
// Frames each transport client may hold, as the test driver's links; the raw
// send loop keeps as many written frames waiting for the port.
constexpr size_t CLIENT_FRAMES = 511;
// A receiver is done once nothing has come for this long after a run.
constexpr int QUIET_MS = 300;
// Every send run starts with this long of sends numbered from WARMUP_SEQ
// (not counted; the kernel's neighbour entries, the caches) and a pause.
constexpr double SEND_WARMUP_S          = 0.05;
constexpr unsigned SEND_WARMUP_PAUSE_MS = 100;

struct run_options
{
    double seconds       = 2.0;  // length of each throughput run
    size_t latency_count = 2000; // datagrams of the latency run
    unsigned gap_us      = 200;  // between latency datagrams: each finds its receiver asleep
    unsigned senders     = 3;    // kernel sender threads of the receive runs
    double paced_fps     = 0;    // > 0: also a receive run at this rate, counting loss
    // Datagram payload of the transport and kernel-veth runs: the tap's
    // largest by default, 8000 on the rig's af_packet veth ports.
    size_t payload = TAP_PAYLOAD;
    // Result names begin with this (the transport and veth modes), so that
    // runs at another payload or on another port kind sit beside the others.
    std::string prefix;
    // Only the one-sender send run (transport: the client's send; veth: the
    // plain pair): a second send run of a round, in the opposite order.
    bool send_only = false;
    // The transport's send run starts with a warm-up as the kernel's veth
    // sender does (transport_round: the comparison with it); the tap's raw
    // loops have none, nor then the tap round's transport.
    bool send_warmup = false;
    // CPUs of the threads, from the round (tap/main.cpp): the first runs the
    // user thread (client, hand-off waiter), the others the kernel senders
    // and receivers, in turn.
    std::vector<int> cpus;
};

// Thread 0 is the user thread, 1.. the kernel's threads; -1 leaves a thread
// unpinned when no CPUs were given.
inline int thread_cpu(const run_options& opt, unsigned thread)
{
    return opt.cpus.empty() ? -1 : opt.cpus[thread % opt.cpus.size()];
}

void print_result(const std::string& name, double value);

// Waits for the rig's kernel side of the tap (IXO_RIG_READY) and for the
// kernel address to be bindable; raises std::runtime_error on timeout.
void wait_kernel_side();
// The MAC of the kernel interface holding addr; raises if there is none.
struct rte_ether_addr kernel_mac_of(const std::string& addr);
// Makes the kernel's neighbour entry for the port permanent, so that a flood
// from the kernel, which fills the tap's queue and drops ARP with the rest,
// cannot make the kernel forget the port's MAC in the middle of a run.
void pin_kernel_neighbour(const std::string& port_addr, const struct rte_ether_addr& port_mac);
// Frames the kernel dropped on its way to the port: the qdisc's drops and
// the device's transmit drops of the kernel's end of the port (the tap's
// queue), summed; read before and after a run.
uint64_t kernel_queue_drops();
// Sleeps until the steady clock reaches t (ns since its epoch).
void sleep_until_ns(uint64_t t);
uint64_t now_ns();

// The DPDK context, started on the rig's port 0 once the rig's kernel side
// is up, the kernel's neighbour entry for the port pinned and its link up.
std::shared_ptr<transport::dpdk::dpdk_ctx> start_transport();
// The CPU of the service's worker lcore (the rig's first worker), or -1.
int worker_cpu();
class kernel_udp;
// Sends datagrams of payload bytes from sock to the client's local UDP port
// until one arrives (the kernel resolves the port's MAC before a run), and
// gives back what came; raises std::runtime_error naming `what` when none
// does.
void warm_recv_client(kernel_udp& sock,
    transport::recv_io_if& client,
    uint16_t local_port,
    size_t payload,
    const std::string& what);

// Client send and receive, and delivery latency, through the transport, on
// port 0 of the rig: a tap, or an af_packet veth port (--port-kind veth).
int run_transport(const run_options& opt);

// rte_eth_tx_burst / rte_eth_rx_burst loops on the same tap port (send with
// CLIENT_FRAMES written frames waiting, and bare), and the
// bare hand-off between the lcore and a user thread.
int run_raw(const run_options& opt);
// Two kernel UDP sockets across a veth pair, one core each side: with
// UDP_SEGMENT and UDP_GRO (the kernel at its best), and plain
// sendmmsg/recvmmsg, at opt.payload (a veth pair at JUMBO_MTU above 1472
// bytes). Leases its own two CPUs.
int run_veth(const run_options& opt);
// The transport on the rig's af_packet veth port (--port-kind veth) and
// plain kernel sockets over a veth pair at the same MTU, set up together in
// this process and driven in alternating slices: send (one sender each),
// then (unless opt.send_only) receive (the same opt.senders kernel senders
// feeding either side in turn). See alternating_runs.cpp.
int run_afp_alternating(const run_options& opt);

}} // namespace ixo::bench
