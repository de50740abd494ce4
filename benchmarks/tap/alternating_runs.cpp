// The transport on the rig's af_packet veth port against plain kernel
// sockets over a veth pair at the same MTU (veth_pair.hpp), both set up in
// this one process and driven in alternating slices, so that both rates see
// the same moments of this VM and the same vCPU where each side's work is
// bound: a vCPU here runs at one of two speeds about 1.5x apart for seconds
// at a time, and two vCPUs need not be in the same one.
//
// Slices of SLICE_S take turns in A B B A order (the first side of each
// pair of slices alternates), after a warm-up slice of each side (numbered
// from WARMUP_SEQ, not counted) and a pause; in one side's slice the other
// side sends nothing. A side's slice counts from its opening until its
// receiver took its last datagram (what the sender left in flight: the send
// client's frames, socket buffers, the port's ring); the wait that shows
// nothing more is coming (DRAIN_QUIET_MS) counts for neither side. A side's
// rate is what its receiver got over the sum of its slices.
//
// CPUs (thread_cpu(opt, k): the round's leased CPUs; W: the worker
// lcore's): in the transport's slices its worker runs on W and its user on
// CPU 0; in the kernel's slices the worker moves to CPU 0 (it polls an idle
// port there) and the kernel's busiest thread takes W: its sender (send) or
// its receiving socket in the child (receive). Send: the two receivers (the
// kernel socket the transport sends to, the child's socket) on CPU 1.
// Receive: the kernel senders on CPUs 1.., each with a socket for either
// side; the transport's consuming user on CPU 0. Each thread sleeps in the
// other side's slices.
#include "common/cpu_time.hpp"
#include "common/kernel_udp.hpp"
#include "cpu_pin.hpp"
#include "plain_clients.hpp"
#include "tap/tap_bench.hpp"
#include "tap/veth_pair.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixolib/transport/io_if.hpp>
#include <rte_byteorder.h>
#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_mempool.h>
#include <dirent.h>
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace bench {

using namespace ixo::test;
using namespace ixo::transport;

namespace {

// Long against a slice edge (a few ms of drain), short against the seconds
// for which this VM keeps a mode.
constexpr double SLICE_S = 0.1;
// A receiver is done with a slice once nothing came for this long: longer
// than its own gaps under a flood, short against a slice.
constexpr int DRAIN_QUIET_MS = 10;
// How often the drain looks at the receivers' counts.
constexpr unsigned DRAIN_POLL_US = 100;
// The receive client holds as many frames as the kernel's receiving socket
// holds datagrams: its 64 MiB buffer (128 MiB as the kernel counts it) took
// 8065 of 8000 bytes here, about 18 ms at this flood, where a 511-frame
// client lasts 1.2 ms of a stalled user.
constexpr size_t RECV_CLIENT_FRAMES = 8191;

enum side : unsigned { transport_side = 0, kernel_side = 1, sides = 2 };

constexpr unsigned bit(unsigned s)
{
    return 1u << s;
}

// Whose turn it is. The driver opens a slice for one side with its
// deadline and waits until each of that side's threads has reported it
// done; the threads wait for a slice of a side they serve.
class slice_gate
{
public:
    struct turn
    {
        unsigned side        = transport_side;
        uint64_t deadline_ns = 0; // now_ns() clock
        bool warmup          = false;
    };

    // Driver: one slice of side for its `threads` threads; returns when the
    // last of them stopped sending (now_ns(), as they reported it). Raises
    // what a thread failed with.
    uint64_t run_slice(unsigned s, uint64_t deadline_ns, bool warmup, unsigned threads)
    {
        std::unique_lock<std::mutex> lock(_m);
        if (!_error.empty())
            throw std::runtime_error(_error);
        _turn = turn{s, deadline_ns, warmup};
        ++_generation;
        _pending = threads;
        _end_ns  = 0;
        _cv.notify_all();
        _cv.wait(lock, [&] { return _pending == 0 || !_error.empty(); });
        if (!_error.empty())
            throw std::runtime_error(_error);
        return _end_ns;
    }

    // A thread serving the sides in mask: waits for the next slice of one of
    // them after the one it saw last (seen). False once closed.
    bool next(unsigned mask, uint64_t& seen, turn& t)
    {
        std::unique_lock<std::mutex> lock(_m);
        _cv.wait(lock, [&] { return _closed || (_generation != seen && (mask & bit(_turn.side)) != 0); });
        if (_closed)
            return false;
        seen = _generation;
        t    = _turn;
        return true;
    }

    // A thread's slice is over: it stopped sending at end_ns.
    void done(uint64_t end_ns)
    {
        std::lock_guard<std::mutex> lock(_m);
        _end_ns = std::max(_end_ns, end_ns);
        if (_pending > 0 && --_pending == 0)
            _cv.notify_all();
    }

    void close()
    {
        std::lock_guard<std::mutex> lock(_m);
        _closed = true;
        _cv.notify_all();
    }

    // A thread's failure: ends the run.
    void fail(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(_m);
        if (_error.empty())
            _error = what;
        _closed = true;
        _cv.notify_all();
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    uint64_t _generation = 0;
    turn _turn;
    unsigned _pending = 0;
    uint64_t _end_ns  = 0;
    bool _closed      = false;
    std::string _error;
};

// A thread's body, its failure handed to the gate.
template <typename F>
std::thread gate_thread(slice_gate& gate, F body)
{
    return std::thread([&gate, body]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            gate.fail(e.what());
        }
    });
}

// Moves the thread tid (of this process or another) to cpu, and returns
// once it may run only there (the kernel migrates it first).
void move_thread(pid_t tid, int cpu, const char* what)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(tid, sizeof(set), &set) != 0)
        throw std::runtime_error(std::string("moving ") + what + ": " + std::strerror(errno));
}

// The thread of this process named name, or -1.
pid_t thread_named(const std::string& name)
{
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    pid_t found = -1;
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found = static_cast<pid_t>(std::atoi(e->d_name));
    }
    ::closedir(dir);
    return found;
}

// The CPUs of the two sides' busiest threads, swapped between the slices:
// in the transport's, its worker on its own CPU; in the kernel's, the
// worker on the user's CPU (where it polls an idle port) and the kernel's
// busiest thread (its sender, or its receiving socket in the child) on the
// worker's CPU; that thread rests on another CPU in the transport's slices.
// Each side's busiest thread then runs on the same vCPU, so that both see
// its speed of the moment. The worker is a real-time thread: nothing that
// must run shares a CPU with it.
class seat_swap
{
public:
    // The worker is the thread the service named "dpdk-io_<lcore>" as it
    // started; move_kernel moves the kernel's thread to a CPU.
    seat_swap(const dpdk_io_service& io_srv,
        int worker_cpu,
        int park_cpu,
        std::function<void(int cpu)> move_kernel,
        int rest_cpu)
        : _home(worker_cpu)
        , _park(park_cpu)
        , _rest(rest_cpu)
        , _move_kernel(std::move(move_kernel))
    {
        const std::string name = "dpdk-io_" + std::to_string(io_srv.get_lcore_id());
        for (int i = 0; i < 100 && _worker < 0; ++i) {
            _worker = thread_named(name);
            if (_worker < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (_worker < 0)
            throw std::runtime_error("no thread named " + name + " in this process");
    }
    // The worker back home, the kernel's thread resting.
    ~seat_swap()
    {
        try {
            take(transport_side);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_tap: %s\n", e.what());
        }
    }
    seat_swap(const seat_swap&)            = delete;
    seat_swap& operator=(const seat_swap&) = delete;

    // Before a slice of side s: the one leaving the worker's CPU first.
    void take(unsigned s)
    {
        if (s == transport_side) {
            _kernel_to(_rest);
            _worker_to(_home);
        } else {
            _worker_to(_park);
            _kernel_to(_home);
        }
    }

private:
    void _worker_to(int cpu)
    {
        if (cpu != _worker_at)
            move_thread(_worker, cpu, "the worker");
        _worker_at = cpu;
    }
    void _kernel_to(int cpu)
    {
        if (cpu != _kernel_at)
            _move_kernel(cpu);
        _kernel_at = cpu;
    }

    int _home, _park, _rest;
    std::function<void(int)> _move_kernel;
    pid_t _worker  = -1;
    int _worker_at = -1;
    int _kernel_at = -1;
};

// One side of an alternation: how many threads send in its slices, what
// they sent and its receiver got so far, and the CPU groups whose busy time
// is summed over its slices.
struct side_run
{
    side_run() = default;
    side_run(unsigned t,
        std::function<uint64_t()> sent_so_far,
        std::function<uint64_t()> received_so_far,
        std::vector<std::vector<int>> groups)
        : threads(t)
        , sent(std::move(sent_so_far))
        , received(std::move(received_so_far))
        , cpu_groups(std::move(groups))
    {}

    unsigned threads = 1;
    std::function<uint64_t()> sent, received;
    std::vector<std::vector<int>> cpu_groups;
    // Filled by alternate():
    uint64_t ns      = 0; // the side's slices, each to its last datagram
    uint64_t tail_ns = 0; // of that, after its senders stopped
    unsigned slices  = 0;
    std::vector<cpu_time> cpu; // per group

    double seconds() const { return static_cast<double>(ns) / 1e9; }
};

std::vector<cpu_time> sample(const side_run& s)
{
    std::vector<cpu_time> t;
    for (const std::vector<int>& g : s.cpu_groups)
        t.push_back(cpus_busy(g));
    return t;
}

// Waits until side's receiver has all its senders sent, or nothing more
// came for DRAIN_QUIET_MS; returns the moment it last saw the count grow
// (sent_ns if it never did).
uint64_t drain(const side_run& s, uint64_t sent_ns)
{
    const uint64_t target = s.sent();
    uint64_t seen         = s.received();
    uint64_t last_ns      = sent_ns;
    while (seen < target) {
        std::this_thread::sleep_for(std::chrono::microseconds(DRAIN_POLL_US));
        const uint64_t t = now_ns();
        const uint64_t n = s.received();
        if (n != seen) {
            seen    = n;
            last_ns = t;
        } else if (t - last_ns >= uint64_t(DRAIN_QUIET_MS) * 1000000u) {
            break;
        }
    }
    return last_ns;
}

// Each side's warm-up slice, then the pause.
void warm_up(slice_gate& gate, seat_swap& seat, const std::array<side_run, sides>& run)
{
    for (unsigned s = 0; s < sides; ++s) {
        seat.take(s);
        gate.run_slice(s, now_ns() + static_cast<uint64_t>(SEND_WARMUP_S * 1e9), true, run[s].threads);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(SEND_WARMUP_PAUSE_MS));
}

// Slices of SLICE_S, A B B A, for `seconds` of each side.
void alternate(slice_gate& gate, seat_swap& seat, double seconds, std::array<side_run, sides>& run)
{
    const unsigned each = std::max(1u, static_cast<unsigned>(seconds / SLICE_S + 0.5));
    for (side_run& s : run)
        s.cpu.assign(s.cpu_groups.size(), cpu_time{});
    for (unsigned k = 0; k < 2 * each; ++k) {
        const unsigned first = (k / 2) % 2 == 0 ? transport_side : kernel_side;
        const unsigned s     = k % 2 == 0 ? first : 1 - first;
        side_run& r          = run[s];
        seat.take(s);
        const std::vector<cpu_time> cpu0 = sample(r);
        const uint64_t open_ns           = now_ns();
        const uint64_t sent_ns =
            gate.run_slice(s, open_ns + static_cast<uint64_t>(SLICE_S * 1e9), false, r.threads);
        const uint64_t last_ns           = drain(r, sent_ns);
        const std::vector<cpu_time> cpu1 = sample(r);
        r.ns += last_ns - open_ns;
        r.tail_ns += last_ns - sent_ns;
        ++r.slices;
        for (size_t g = 0; g < r.cpu.size(); ++g) {
            const cpu_time d = cpu1[g] - cpu0[g];
            r.cpu[g].user_s += d.user_s;
            r.cpu[g].kernel_s += d.kernel_s;
        }
    }
}

cpu_time sum(const cpu_time& a, const cpu_time& b)
{
    cpu_time t = a;
    t.user_s += b.user_s;
    t.kernel_s += b.kernel_s;
    return t;
}

// The slices' figures of a side: "<prefix>seconds", "<prefix>tail_s",
// "<prefix>slices".
void print_slices(const std::string& prefix, const side_run& r)
{
    print_result(prefix + "seconds", r.seconds());
    print_result(prefix + "tail_s", static_cast<double>(r.tail_ns) / 1e9);
    print_result(prefix + "slices", r.slices);
}

// The kernel's side as the veth runs name theirs: "<prefix>fps", sent,
// lost, and CPU per GB of the senders' CPUs ("send_side"), the receiver's
// ("recv_side") and both ("all").
void print_kernel(const std::string& prefix,
    size_t payload,
    const side_run& r,
    uint64_t sent,
    uint64_t received,
    const cpu_time& senders,
    const cpu_time& receiver)
{
    const double fps = r.ns > 0 ? static_cast<double>(received) / r.seconds() : 0;
    print_result(prefix + "fps", fps);
    print_result(prefix + "gbps", fps * static_cast<double>(payload) * 8 / 1e9);
    print_result(prefix + "sent", static_cast<double>(sent));
    print_result(prefix + "lost", static_cast<double>(sent > received ? sent - received : 0));
    const double bytes = static_cast<double>(received) * static_cast<double>(payload);
    print_cpu_cost(prefix + "send_side", senders, bytes);
    print_cpu_cost(prefix + "recv_side", receiver, bytes);
    print_cpu_cost(prefix + "all", sum(senders, receiver), bytes);
    print_slices(prefix, r);
}

// The transport's side as its own runs name theirs (transport_runs.cpp):
// CPU per GB of its side (worker and user), of the kernel's threads, of
// all, and of the worker alone, with the kernel's share of each.
void print_transport_cpu(const std::string& prefix,
    const cpu_time& side,
    const cpu_time& kernel,
    const cpu_time& worker,
    double payload_bytes)
{
    print_cpu_cost(prefix + "_side", side, payload_bytes);
    print_cpu_cost(prefix + "_kernel_threads", kernel, payload_bytes);
    print_cpu_cost(prefix + "_all", sum(side, kernel), payload_bytes);
    print_cpu_cost(prefix + "_worker", worker, payload_bytes);
}

uint64_t tsc_deadline(uint64_t deadline_ns)
{
    const uint64_t now = now_ns();
    const double left  = deadline_ns > now ? static_cast<double>(deadline_ns - now) : 0;
    return rte_rdtsc() + static_cast<uint64_t>(left * static_cast<double>(rte_get_tsc_hz()) / 1e9);
}

// The transport's send client to a kernel socket on KERNEL_ADDR, against a
// kernel sender over the pair.
void alternate_send(dpdk_io_service& io_srv,
    veth_pair& pair,
    const run_options& opt,
    const std::string& afp,
    const std::string& veth)
{
    const int user_cpu = thread_cpu(opt, 0), recv_cpu = thread_cpu(opt, 1), worker = worker_cpu();
    kernel_udp sock(KERNEL_ADDR);
    auto link = udp_dpdk_link::make(
        KERNEL_ADDR, std::to_string(sock.port()), link_params(opt.payload, CLIENT_FRAMES));
    io_srv.attach_send_link(link);
    send_io_if::sptr client = make_plain_send_client(io_srv, link, CLIENT_FRAMES);
    pair.pin_receiver(recv_cpu);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> afp_received{0}, afp_sent{0}, veth_sent{0};
    recv_result got;
    std::thread receiver([&] {
        pin_thread(recv_cpu);
        got = count_until(sock, stop, QUIET_MS, &afp_received);
    });
    slice_gate gate;
    uint64_t no_buffer = 0;
    std::atomic<pid_t> sender_tid{-1};
    std::thread user = gate_thread(gate, [&] {
        pin_thread(user_cpu);
        uint64_t seen = 0, seq = 0, warm = WARMUP_SEQ;
        slice_gate::turn t;
        while (gate.next(bit(transport_side), seen, t)) {
            const uint64_t end = tsc_deadline(t.deadline_ns);
            while (rte_rdtsc() < end) {
                frame_buff::uptr frame = client->get_send_buff(100);
                if (!frame) {
                    ++no_buffer;
                    continue;
                }
                write_seq(static_cast<uint8_t*>(frame->data()), t.warmup ? warm++ : seq++);
                frame->set_packet_size(opt.payload);
                client->release_send_buff(std::move(frame));
            }
            afp_sent.store(seq);
            gate.done(now_ns());
        }
    });
    // Resting on the receivers' CPU; the seats move it.
    std::thread sender   = gate_thread(gate, [&] {
        pin_thread(recv_cpu);
        sender_tid = ::gettid();
        kernel_udp out_sock(NEAR_ADDR);
        udp_blaster out(out_sock, FAR_ADDR, FAR_PORT, opt.payload);
        uint64_t seen = 0, seq = 0, warm = WARMUP_SEQ;
        slice_gate::turn t;
        while (gate.next(bit(kernel_side), seen, t)) {
            // One clock read per batch, as blast().
            while (now_ns() < t.deadline_ns) {
                uint64_t& k = t.warmup ? warm : seq;
                k += out.send_batch(k);
            }
            veth_sent.store(seq);
            gate.done(now_ns());
        }
    });
    const uint64_t veth0 = pair.received();
    std::array<side_run, sides> run;
    run[transport_side] = side_run{1, [&] { return afp_sent.load(); }, [&] { return afp_received.load(); },
        {{worker, user_cpu}, {recv_cpu}, {worker}}};
    run[kernel_side]    = side_run{
        1, [&] { return veth_sent.load(); }, [&] { return pair.received() - veth0; }, {{worker}, {recv_cpu}}};
    dpdk::io_counters before;
    try {
        for (int i = 0; sender_tid.load() < 0; ++i) {
            if (i == 1000)
                throw std::runtime_error("the kernel's sender did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seat_swap seat(
            io_srv, worker, user_cpu, [&](int cpu) { move_thread(sender_tid, cpu, "the kernel's sender"); },
            recv_cpu);
        warm_up(gate, seat, run);
        before = io_srv.get_counters();
        alternate(gate, seat, opt.seconds, run);
    } catch (...) {
        gate.close();
        user.join();
        sender.join();
        stop = true;
        receiver.join();
        throw;
    }
    gate.close();
    user.join();
    sender.join();
    const uint64_t veth_received = pair.received() - veth0;
    stop                         = true;
    receiver.join();
    const dpdk::io_counters after = io_srv.get_counters();
    client.reset();
    io_srv.detach_send_link(link);

    const side_run& a   = run[transport_side];
    const uint64_t sent = afp_sent.load();
    print_result(afp + "send_fps", a.ns > 0 ? static_cast<double>(got.received) / a.seconds() : 0);
    print_result(afp + "send_sent", static_cast<double>(sent));
    print_result(afp + "send_lost", static_cast<double>(sent > got.received ? sent - got.received : 0));
    print_result(afp + "send_worker_tx", static_cast<double>(after.tx_frames - before.tx_frames));
    print_result(afp + "send_no_buffer", static_cast<double>(no_buffer));
    print_slices(afp + "send_", a);
    print_transport_cpu(afp + "send", a.cpu[0], a.cpu[1], a.cpu[2],
        static_cast<double>(got.received) * static_cast<double>(opt.payload));
    const side_run& k = run[kernel_side];
    print_kernel(veth, opt.payload, k, veth_sent.load(), veth_received, k.cpu[0], k.cpu[1]);
}

// opt.senders kernel senders, each with a socket on KERNEL_ADDR to the
// transport's receive client and one on NEAR_ADDR to the pair's far end,
// feeding either in turn.
void alternate_recv(dpdk_io_service& io_srv,
    veth_pair& pair,
    const run_options& opt,
    const std::string& afp,
    const std::string& veth)
{
    const int user_cpu = thread_cpu(opt, 0), worker = worker_cpu();
    std::vector<int> send_cpus;
    for (unsigned k = 1; k <= opt.senders; ++k)
        send_cpus.push_back(thread_cpu(opt, k));
    kernel_udp sock(KERNEL_ADDR);
    auto link = udp_dpdk_link::make(
        KERNEL_ADDR, std::to_string(sock.port()), link_params(opt.payload, RECV_CLIENT_FRAMES));
    io_srv.attach_recv_link(link);
    recv_io_if::sptr client   = make_plain_recv_client(io_srv, link, RECV_CLIENT_FRAMES);
    const uint16_t local_port = rte_be_to_cpu_16(link->get_local_port());
    // The child's socket rests on the user's CPU; the seats move it.
    pair.pin_receiver(user_cpu);

    warm_recv_client(sock, *client, local_port, opt.payload, "the receive client");

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> afp_received{0};
    std::thread consumer([&] {
        pin_thread(user_cpu);
        uint64_t n = 0;
        for (;;) {
            frame_buff::uptr frame = client->get_recv_buff(QUIET_MS);
            if (!frame) {
                if (stop.load())
                    break;
                continue;
            }
            // Read as a user would; warm-up datagrams are not counted.
            if (read_seq(static_cast<const uint8_t*>(frame->data()), frame->packet_size()) < WARMUP_SEQ)
                afp_received.store(++n, std::memory_order_relaxed);
            client->release_recv_buff(std::move(frame));
        }
    });
    slice_gate gate;
    std::array<std::atomic<uint64_t>, sides> sent{};
    std::vector<std::thread> senders;
    for (unsigned k = 0; k < opt.senders; ++k) {
        senders.push_back(gate_thread(gate, [&, k] {
            pin_thread(send_cpus[k]);
            kernel_udp to_port_sock(KERNEL_ADDR), to_far_sock(NEAR_ADDR);
            udp_blaster to_port(to_port_sock, PORT_ADDR, local_port, opt.payload);
            udp_blaster to_far(to_far_sock, FAR_ADDR, FAR_PORT, opt.payload);
            // Each sender numbers its own range, as blast_parallel.
            std::array<uint64_t, sides> seq{uint64_t(k) << 40, uint64_t(k) << 40};
            uint64_t warm_seq = WARMUP_SEQ + (uint64_t(k) << 40), seen = 0;
            slice_gate::turn t;
            while (gate.next(bit(transport_side) | bit(kernel_side), seen, t)) {
                udp_blaster& out  = t.side == transport_side ? to_port : to_far;
                uint64_t& s       = t.warmup ? warm_seq : seq[t.side];
                const uint64_t s0 = s;
                while (now_ns() < t.deadline_ns)
                    s += out.send_batch(s);
                if (!t.warmup)
                    sent[t.side].fetch_add(s - s0);
                gate.done(now_ns());
            }
        }));
    }
    uint64_t veth0 = 0;
    std::array<side_run, sides> run;
    run[transport_side] = side_run{opt.senders, [&] { return sent[transport_side].load(); },
        [&] { return afp_received.load(); }, {{worker, user_cpu}, send_cpus, {worker}}};
    run[kernel_side]    = side_run{opt.senders, [&] { return sent[kernel_side].load(); },
        [&] { return pair.received() - veth0; }, {{worker}, send_cpus}};
    dpdk::io_counters before;
    uint64_t drops0             = 0;
    struct rte_eth_stats stats0 = {};
    auto end_threads            = [&] {
        gate.close();
        for (std::thread& s : senders)
            s.join();
    };
    try {
        seat_swap seat(
            io_srv, worker, user_cpu, [&](int cpu) { pair.pin_receiver(cpu); }, user_cpu);
        warm_up(gate, seat, run);
        veth0  = pair.received();
        before = io_srv.get_counters();
        drops0 = kernel_queue_drops();
        rte_eth_stats_get(PORT_ID, &stats0);
        alternate(gate, seat, opt.seconds, run);
    } catch (...) {
        end_threads();
        stop = true;
        consumer.join();
        throw;
    }
    end_threads();
    const uint64_t veth_received = pair.received() - veth0;
    stop                         = true;
    consumer.join();
    const dpdk::io_counters after = io_srv.get_counters();
    struct rte_eth_stats stats1   = {};
    rte_eth_stats_get(PORT_ID, &stats1);
    const uint64_t drops1 = kernel_queue_drops();
    const uint64_t got    = afp_received.load();
    client.reset();
    io_srv.detach_recv_link(link);

    const side_run& a    = run[transport_side];
    const uint64_t offer = sent[transport_side].load();
    print_result(afp + "recv_fps", a.ns > 0 ? static_cast<double>(got) / a.seconds() : 0);
    print_result(afp + "recv_sent", static_cast<double>(offer));
    print_result(afp + "recv_lost", static_cast<double>(offer > got ? offer - got : 0));
    print_result(afp + "recv_worker_rx", static_cast<double>(after.rx_frames - before.rx_frames));
    print_result(
        afp + "recv_ring_full", static_cast<double>(after.drop_recv_ring_full - before.drop_recv_ring_full));
    print_result(afp + "recv_queue_drops", static_cast<double>(drops1 - drops0));
    print_result(afp + "recv_port_missed", static_cast<double>(stats1.imissed - stats0.imissed));
    print_result(afp + "recv_port_no_mbuf", static_cast<double>(stats1.rx_nombuf - stats0.rx_nombuf));
    print_result(afp + "recv_pool_free", rte_mempool_avail_count(link->get_port()->rx_pool()));
    print_slices(afp + "recv_", a);
    print_transport_cpu(afp + "recv", a.cpu[0], a.cpu[1], a.cpu[2],
        static_cast<double>(got) * static_cast<double>(opt.payload));
    const side_run& k = run[kernel_side];
    print_result(veth + "fed_senders", opt.senders);
    print_kernel(veth + "fed_", opt.payload, k, sent[kernel_side].load(), veth_received, k.cpu[1], k.cpu[0]);
}

} // namespace

int run_afp_alternating(const run_options& opt)
{
    const std::string afp  = opt.prefix + "afp_alt_";
    const std::string veth = opt.prefix + "veth" + std::to_string(opt.payload) + "_alt_";
    // The swap of seats needs CPUs of its own besides the worker's.
    if (opt.cpus.size() < 2)
        throw std::runtime_error(
            "needs --cpus with two CPUs at least (afp_alternating gives its leased ones)");
    // The pair first: its child is forked before the EAL starts threads.
    std::unique_ptr<veth_pair> pair = veth_pair::make(false, pair_mtu(opt.payload), thread_cpu(opt, 1));
    print_result(veth + "mtu", pair_mtu(opt.payload));
    auto ctx = start_transport();
    {
        std::shared_ptr<dpdk_io_service> io_srv = ctx->get_io_service(PORT_ID);
        print_result(afp + "worker_cpu", worker_cpu());
        alternate_send(*io_srv, *pair, opt, afp, veth);
        if (!opt.send_only)
            alternate_recv(*io_srv, *pair, opt, afp, veth);
    }
    pair->finish();
    ctx.reset();
    return 0;
}

}} // namespace ixo::bench
