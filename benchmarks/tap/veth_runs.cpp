// The path without DPDK: two kernel UDP sockets across a veth pair, one core
// each side, with what a user would pick at best (UDP_SEGMENT on the sender:
// one system call and one trip through the stack per 44 datagrams of 1458
// bytes, per 8 of 8000; UDP_GRO on the receiver: they arrive the same way),
// and plain sendmmsg/recvmmsg. The far end lives in a network namespace of a child
// process (unshare), so that the kernel cannot short-cut through its local
// routes; the namespace and the pair go away with the child. Everything stays
// inside the rig's namespace.
#include "common/bench_round.hpp"
#include "cpu_pin.hpp"
#include "common/cpu_time.hpp"
#include "common/kernel_udp.hpp"
#include "tap/tap_bench.hpp"
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace bench {

namespace {

constexpr const char* NEAR_ADDR = "10.77.0.1";
constexpr const char* FAR_ADDR  = "10.77.0.2";
constexpr uint16_t FAR_PORT     = 50002;
constexpr int QUIET_MS          = 300;
// A GSO super-datagram is one UDP datagram: at most 65507 payload bytes, and
// at most 64 segments (the kernel's UDP_MAX_SEGMENTS, 64 on older kernels).
// 1458-byte datagrams go 44 to a send (64152 bytes), 8000-byte ones only 8
// (64000 bytes).
constexpr size_t GSO_MAX_BYTES    = 65507;
constexpr size_t GSO_MAX_SEGMENTS = 64;
// Messages per recvmmsg on the GRO side, each up to 64 KiB.
constexpr unsigned GRO_BATCH = 8;
constexpr size_t GRO_BUF     = 65536;
constexpr int CPU_LEASE_S    = 60;

void run(const std::string& cmd)
{
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("failed: " + cmd);
}

bool read_byte(int fd)
{
    char c = 0;
    return ::read(fd, &c, 1) == 1;
}

void write_byte(int fd)
{
    const char c = 1;
    if (::write(fd, &c, 1) != 1)
        throw std::runtime_error("pipe to the veth child broken");
}

void set_int_option(int fd, int level, int name, int value, const char* what)
{
    if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Counts the datagrams that come as GRO super-datagrams (each message
// carries its segment size in a UDP_GRO control message; a message without
// one is a single datagram) until stop is set and then nothing has come for
// quiet_ms. Warm-up datagrams (WARMUP_SEQ on) are left out.
uint64_t count_gro_until(kernel_udp& sock, const std::atomic<bool>& stop, int quiet_ms)
{
    std::vector<std::vector<uint8_t>> bufs(GRO_BATCH, std::vector<uint8_t>(GRO_BUF));
    std::vector<std::vector<char>> ctrl(GRO_BATCH, std::vector<char>(CMSG_SPACE(sizeof(int))));
    std::vector<struct iovec> iov(GRO_BATCH);
    std::vector<struct mmsghdr> msgs(GRO_BATCH);
    uint64_t received = 0;
    for (;;) {
        if (!test::wait_readable(sock.fd(), stop.load() ? quiet_ms : 10)) {
            if (stop.load())
                break;
            continue;
        }
        for (unsigned i = 0; i < GRO_BATCH; ++i) {
            iov[i].iov_base                = bufs[i].data();
            iov[i].iov_len                 = GRO_BUF;
            msgs[i]                        = {};
            msgs[i].msg_hdr.msg_iov        = &iov[i];
            msgs[i].msg_hdr.msg_iovlen     = 1;
            msgs[i].msg_hdr.msg_control    = ctrl[i].data();
            msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
        }
        const int n = ::recvmmsg(sock.fd(), msgs.data(), GRO_BATCH, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            const size_t len = msgs[i].msg_len;
            size_t segment   = len;
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                 c                 = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof(size));
                    if (size > 0)
                        segment = static_cast<size_t>(size);
                }
            }
            // Each datagram's sequence number: warm-up ones are not counted.
            for (size_t at = 0; at < len; at += segment) {
                if (read_seq(bufs[i].data() + at, len - at) < WARMUP_SEQ)
                    ++received;
            }
        }
    }
    return received;
}

size_t gso_segments(size_t payload)
{
    return std::min(GSO_MAX_SEGMENTS, GSO_MAX_BYTES / payload);
}

// The veth pair's MTU: the kernel's default unless the payload needs jumbo.
unsigned pair_mtu(size_t payload)
{
    return payload > ETHERNET_MAX_UDP_PAYLOAD ? JUMBO_MTU : 1500;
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

// The far end: its own namespace, the veth end the parent moved in, a
// counting socket on its CPU. Reports the count through out_fd.
[[noreturn]] void child_main(int in_fd, int out_fd, bool gro, unsigned mtu, int cpu)
{
    int rc = 1;
    try {
        pin_thread(cpu);
        if (::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error("unshare(CLONE_NEWNET) failed");
        write_byte(out_fd); // namespace exists: the parent may move h7vb in
        if (!read_byte(in_fd))
            throw std::runtime_error("parent gone");
        run(std::string("ip link set lo up && ip addr add ") + FAR_ADDR
            + "/24 dev h7vb && ip link set h7vb mtu " + std::to_string(mtu) + " up");
        kernel_udp sock(FAR_ADDR, FAR_PORT);
        if (gro)
            set_int_option(sock.fd(), SOL_UDP, UDP_GRO, 1, "UDP_GRO");
        write_byte(out_fd); // bound
        std::atomic<bool> stop{false};
        // The parent's byte on in_fd says the run is over.
        std::thread waiter([&] {
            read_byte(in_fd);
            stop = true;
        });
        const uint64_t received =
            gro ? count_gro_until(sock, stop, QUIET_MS) : count_until(sock, stop, QUIET_MS).received;
        waiter.join();
        if (::write(out_fd, &received, sizeof(received)) == sizeof(received))
            rc = 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tap veth child: %s\n", e.what());
    }
    std::_Exit(rc);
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
    const int near_cpu = near_cpus.front();
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        child_main(to_child[0], from_child[1], gso, pair_mtu(payload), far_cpu);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    int status = 0;
    try {
        if (!read_byte(from_child[0]))
            throw std::runtime_error("the veth child did not start");
        run("ip link add h7va type veth peer name h7vb netns " + std::to_string(pid));
        run(std::string("ip addr add ") + NEAR_ADDR + "/24 dev h7va && ip link set h7va mtu "
            + std::to_string(pair_mtu(payload)) + " up");
        write_byte(to_child[1]);
        if (!read_byte(from_child[0]))
            throw std::runtime_error("the veth child could not bind");
        veth_result r;
        cpu_time near0, far0;
        std::thread sender([&] {
            pin_thread(near_cpu);
            kernel_udp sock(NEAR_ADDR);
            // Warm-up: the neighbour entry for the far end.
            std::atomic<bool> never{false};
            blast(sock, FAR_ADDR, FAR_PORT, payload, 0.05, never, WARMUP_SEQ);
            ::usleep(100000);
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
        write_byte(to_child[1]);
        const bool got = ::read(from_child[0], &r.received, sizeof(r.received)) == sizeof(r.received);
        ::waitpid(pid, &status, 0);
        ::close(to_child[1]);
        ::close(from_child[0]);
        std::system("ip link del h7va 2>/dev/null");
        if (!got)
            throw std::runtime_error("the veth child reported nothing");
        return r;
    } catch (...) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        std::system("ip link del h7va 2>/dev/null");
        throw;
    }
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
