// The path without DPDK: two kernel UDP sockets across a veth pair
// (veth_pair.hpp), one core each side, with what a user would pick at best
// (UDP_SEGMENT on the sender: one system call and one trip through the stack
// per 44 datagrams of 1458 bytes, per 8 of 8000; UDP_GRO on the receiver:
// they arrive the same way), and plain sendmmsg/recvmmsg.
#include "common/bench_round.hpp"
#include "cpu_pin.hpp"
#include "common/cpu_time.hpp"
#include "common/kernel_udp.hpp"
#include "tap/tap_bench.hpp"
#include "tap/veth_pair.hpp"
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace bench {

namespace {

// A GSO super-datagram is one UDP datagram: at most 65507 payload bytes, and
// at most 64 segments (the kernel's UDP_MAX_SEGMENTS, 64 on older kernels).
// 1458-byte datagrams go 44 to a send (64152 bytes), 8000-byte ones only 8
// (64000 bytes).
constexpr size_t GSO_MAX_BYTES    = 65507;
constexpr size_t GSO_MAX_SEGMENTS = 64;
constexpr int CPU_LEASE_S         = 60;

size_t gso_segments(size_t payload)
{
    return std::min(GSO_MAX_SEGMENTS, GSO_MAX_BYTES / payload);
}

// Sends GSO super-datagrams of gso_segments(payload) numbered datagrams of
// payload bytes each until duration_s has passed.
send_result blast_gso(kernel_udp& sock,
    const std::string& addr,
    uint16_t port,
    size_t payload,
    double duration_s,
    uint64_t first)
{
    set_int_option(sock.fd(), SOL_UDP, UDP_SEGMENT, static_cast<int>(payload), "UDP_SEGMENT");
    struct sockaddr_in to = test::ipv4_sockaddr(addr, port);
    const size_t segments = gso_segments(payload);
    std::vector<uint8_t> buf(segments * payload);
    send_result r;
    uint64_t seq     = first;
    const auto start = std::chrono::steady_clock::now();
    const auto end   = start + std::chrono::duration<double>(duration_s);
    auto last        = start;
    for (;;) {
        // One clock read per call, that is per `segments` datagrams.
        last = std::chrono::steady_clock::now();
        if (last >= end)
            break;
        for (size_t i = 0; i < segments; ++i)
            write_seq(buf.data() + i * payload, seq + i);
        const ssize_t n = ::sendto(
            sock.fd(), buf.data(), buf.size(), 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
        if (n < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)
                continue;
            throw std::runtime_error(std::string("sendto with UDP_SEGMENT: ") + std::strerror(errno));
        }
        seq += segments;
        r.sent += segments;
    }
    r.seconds = std::chrono::duration<double>(last - start).count();
    return r;
}

struct veth_result
{
    send_result sent;
    uint64_t received = 0;
    cpu_time senders;  // busy time of the senders' CPUs in the run
    cpu_time receiver; // of the receiver's CPU
};

// One run over a fresh veth pair at the payload's MTU: a sender on each of
// near_cpus sends datagrams of payload bytes, the child receives on far_cpu.
veth_result run_pair(bool gso, size_t payload, double seconds, const std::vector<int>& near_cpus, int far_cpu)
{
    const int near_cpu              = near_cpus.front();
    std::unique_ptr<veth_pair> pair = veth_pair::make(gso, pair_mtu(payload), far_cpu);
    veth_result r;
    cpu_time near0, far0;
    std::thread sender([&] {
        pin_thread(near_cpu);
        kernel_udp sock(NEAR_ADDR);
        // Warm-up: the neighbour entry for the far end.
        std::atomic<bool> never{false};
        blast(sock, FAR_ADDR, FAR_PORT, payload, SEND_WARMUP_S, never, WARMUP_SEQ);
        std::this_thread::sleep_for(std::chrono::milliseconds(SEND_WARMUP_PAUSE_MS));
        near0 = cpus_busy(near_cpus);
        far0  = cpus_busy({far_cpu});
        if (near_cpus.size() > 1) {
            std::atomic<unsigned> next{0};
            r.sent = blast_parallel(NEAR_ADDR, FAR_ADDR, FAR_PORT, payload, seconds,
                static_cast<unsigned>(near_cpus.size()), [&] { pin_thread(near_cpus[next++]); });
        } else {
            r.sent = gso ? blast_gso(sock, FAR_ADDR, FAR_PORT, payload, seconds, 0)
                         : blast(sock, FAR_ADDR, FAR_PORT, payload, seconds, never, 0);
        }
    });
    sender.join();
    r.senders  = cpus_busy(near_cpus) - near0;
    r.receiver = cpus_busy({far_cpu}) - far0;
    r.received = pair->finish();
    return r;
}

// Results named prefix + "fps" and so on.
void print_pair(const std::string& prefix, size_t payload, const veth_result& r)
{
    const uint64_t received = r.received;
    const double fps        = static_cast<double>(received) / r.sent.seconds;
    print_result(prefix + "fps", fps);
    print_result(prefix + "gbps", fps * static_cast<double>(payload) * 8 / 1e9);
    print_result(prefix + "sent", static_cast<double>(r.sent.sent));
    print_result(prefix + "lost", static_cast<double>(r.sent.sent > received ? r.sent.sent - received : 0));
    const double bytes = static_cast<double>(received) * static_cast<double>(payload);
    print_cpu_cost(prefix + "send_side", r.senders, bytes);
    print_cpu_cost(prefix + "recv_side", r.receiver, bytes);
    cpu_time all = r.senders;
    all.user_s += r.receiver.user_s;
    all.kernel_s += r.receiver.kernel_s;
    print_cpu_cost(prefix + "all", all, bytes);
}

} // namespace

int run_veth(const run_options& opt)
{
    // The receiver and one sender; jumbo runs also feed the receiver with
    // opt.senders senders, as the transport's receive runs are fed.
    const bool fed_alike = opt.payload > ETHERNET_MAX_UDP_PAYLOAD && opt.senders > 1;
    cpu_lease cpus = cpu_lease::make(fed_alike ? 1 + opt.senders : 2, {}, std::chrono::seconds(CPU_LEASE_S));
    const std::string& p = opt.prefix;
    print_result(p + "cpus_leased", cpus.leased());
    print_result("rtt_" + p + "ns", measure_round_trip(cpus.cpu(0), cpus.cpu(1), 20000));
    print_result(p + "mtu", pair_mtu(opt.payload));
    print_result(p + "gso_segments", static_cast<double>(gso_segments(opt.payload)));
    if (opt.send_only) {
        print_pair(p, opt.payload, run_pair(false, opt.payload, opt.seconds, {cpus.cpu(1)}, cpus.cpu(0)));
        return 0;
    }
    print_pair(p + "gso_", opt.payload, run_pair(true, opt.payload, opt.seconds, {cpus.cpu(1)}, cpus.cpu(0)));
    print_pair(p, opt.payload, run_pair(false, opt.payload, opt.seconds, {cpus.cpu(1)}, cpus.cpu(0)));
    if (fed_alike) {
        std::vector<int> senders;
        for (unsigned k = 1; k <= opt.senders; ++k)
            senders.push_back(cpus.cpu(k));
        print_result(p + "fed_senders", opt.senders);
        print_pair(p + "fed_", opt.payload, run_pair(false, opt.payload, opt.seconds, senders, cpus.cpu(0)));
    }
    return 0;
}

}} // namespace ixo::bench
