// Soak of the data path: a kernel UDP socket sends numbered datagrams at a
// paced rate to a receive client, an echo thread hands each one to a send
// client on the same link, and the kernel socket checks every echo. Runs
// inside the rig (port 1 at 192.168.10.1, the kernel at 192.168.10.2).
//
//   soak [--minutes M] [--rate N] [--probe-seconds S] [--csv FILE]
//
// Without --rate it first finds the highest rate without loss in short
// probes, starting at 20 000 datagrams per second, and soaks at 90% of it
// (a probe lasts seconds, the soak minutes). It reports datagrams
// sent, received, lost and corrupted, the pools' free counts before and
// after, the worker's counters and the growth of the process's memory and
// the DPDK heap; each minute the losses so far; with --csv one line per
// second. Losses are split into the kernel's (its UDP socket buffer, the
// tap's queue: their drop counters) and the transport's (the rest). Exit
// status 0 when the transport lost, damaged and leaked nothing.
#include "kernel_peer.hpp"
#include "rig_env.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/utils/sleep.hpp>
#include <ixo/device_addr.hpp>
#include <ixo/utils/thread.hpp>
#include <ixolib/transport/io_if.hpp>
#include <rte_byteorder.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_mempool.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ixo::test;
using namespace ixo::transport;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr const char* PORT_ADDR   = "192.168.10.1";
constexpr const char* KERNEL_ADDR = "192.168.10.2";
constexpr uint16_t PORT_ID        = 1;
constexpr size_t MAX_FRAME        = 1458; // tap MTU 1500 - 42 bytes of headers
constexpr size_t MIN_PAYLOAD      = 8;    // sequence number and size
// Frames each client may hold: 8 ms at 125 000/s, so that the echo thread
// losing its CPU for a moment on a busy machine costs no datagram. scripts/soak
// gives the pools 4096 buffers per queue, so the NIC's ring always has some.
constexpr size_t CLIENT_FRAMES         = 1024;
constexpr size_t BATCH                 = 32;       // datagrams per sendmmsg/recvmmsg
constexpr int SOCK_BUF_BYTES           = 64 << 20; // absorbs scheduling hiccups of the checker
constexpr unsigned START_RATE          = 20000;    // per second
constexpr unsigned MAX_RATE            = 400000;   // above what one lcore moves through a tap
constexpr unsigned SOAK_MARGIN_DIVISOR = 10;       // soak at 90% of the best probe

[[noreturn]] void die(const std::string& what)
{
    std::cerr << "soak: " << what << std::endl;
    std::exit(2);
}

// CPUs the process may use, read before the EAL pins the main thread.
cpu_set_t g_helper_cpus;

// The EAL pins the main thread to its lcore's CPU and threads inherit that:
// the sender, checker and echo threads would share one CPU. They get every
// CPU of the process except those of the worker lcores.
void set_helper_cpus()
{
    unsigned lcore;
    RTE_LCORE_FOREACH_WORKER(lcore)
    {
        const rte_cpuset_t set = rte_lcore_cpuset(lcore);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                CPU_CLR(cpu, &g_helper_cpus);
        }
    }
}

// With no CPU left over (a small machine) the thread stays where it is. The
// helpers run at the highest normal priority (nice -20, never realtime), so
// builds on the same machine do not stall the echo or the checker.
void use_helper_cpus()
{
    if (CPU_COUNT(&g_helper_cpus) != 0)
        pthread_setaffinity_np(pthread_self(), sizeof(g_helper_cpus), &g_helper_cpus);
    ixo::set_thread_priority_safe(1.0f, false);
}

// The tap driver has the kernel signal it when a frame arrives (a queued
// realtime signal). When root's queue of pending signals is full (any
// process of the user that leaves such signals pending fills it), the kernel
// sends SIGIO instead, whose default action ends the process. Counted here.
std::atomic<uint64_t> g_sigio{0};

void on_sigio(int)
{
    g_sigio.fetch_add(1, std::memory_order_relaxed);
}

// The I/O service workers ("dpdk-io_N") at nice -20. Not realtime: the
// kernel throttles a busy-polling SCHED_FIFO thread for 50 ms every second,
// which alone overflows the tap's queue.
void renice_workers()
{
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr)
        return;
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("dpdk-io_", 0) == 0)
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atol(e->d_name)), -20);
    }
    ::closedir(dir);
}

// Payload of datagram seq: its size depends on seq (all sizes from 8 to the
// largest frame), the first 8 bytes carry seq and size, the rest a pattern
// of both, so a lost, damaged or misplaced datagram shows.
size_t payload_size(uint32_t seq)
{
    return MIN_PAYLOAD + (seq * 389u) % (MAX_FRAME - MIN_PAYLOAD + 1);
}

uint8_t pattern_byte(uint32_t seq, size_t i)
{
    return static_cast<uint8_t>(seq * 131u + i * 7u + (i >> 8));
}

void fill_payload(uint32_t seq, uint8_t* p)
{
    const size_t size      = payload_size(seq);
    const uint32_t be_seq  = htonl(seq);
    const uint32_t be_size = htonl(static_cast<uint32_t>(size));
    std::memcpy(p, &be_seq, 4);
    std::memcpy(p + 4, &be_size, 4);
    for (size_t i = MIN_PAYLOAD; i < size; ++i)
        p[i] = pattern_byte(seq, i);
}

// seq of a sound echo, or -1 if it is damaged.
int64_t check_payload(const uint8_t* p, size_t len)
{
    if (len < MIN_PAYLOAD)
        return -1;
    uint32_t be_seq, be_size;
    std::memcpy(&be_seq, p, 4);
    std::memcpy(&be_size, p + 4, 4);
    const uint32_t seq = ntohl(be_seq);
    if (ntohl(be_size) != len || payload_size(seq) != len)
        return -1;
    for (size_t i = MIN_PAYLOAD; i < len; ++i) {
        if (p[i] != pattern_byte(seq, i))
            return -1;
    }
    return seq;
}

struct memory
{
    long rss_kb       = 0;
    long hwm_kb       = 0;
    size_t heap_alloc = 0; // DPDK heap bytes in use, all sockets
};

memory read_memory()
{
    memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            m.rss_kb = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            m.hwm_kb = std::atol(line.c_str() + 6);
    }
    for (unsigned i = 0; i < rte_socket_count(); ++i) {
        struct rte_malloc_socket_stats stats;
        if (rte_malloc_get_socket_stats(rte_socket_id_by_idx(i), &stats) == 0)
            m.heap_alloc += stats.heap_allocsz_bytes;
    }
    return m;
}

// Kernel-side drop counters in the rig's namespace: UDP receive buffer
// overflows, and frames the kernel could not queue on the tap (its end and
// the macvlan peer on it), so a loss outside the transport shows where it
// happened.
struct kernel_drops
{
    long udp_rcvbuf = 0;
    long peer_tx    = 0;
    long tap_tx     = 0;

    kernel_drops since(const kernel_drops& start) const
    {
        return {udp_rcvbuf - start.udp_rcvbuf, peer_tx - start.peer_tx, tap_tx - start.tap_tx};
    }
    long total() const { return udp_rcvbuf + peer_tx + tap_tx; }
};

long read_long(const std::string& path)
{
    std::ifstream in(path);
    long v = 0;
    in >> v;
    return v;
}

long udp_rcvbuf_errors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names)) {
        if (names.rfind("Udp:", 0) != 0 || !std::getline(snmp, values))
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors")
                return std::atol(value.c_str());
        }
    }
    return 0;
}

kernel_drops read_kernel_drops(const std::string& peer_if)
{
    kernel_drops d;
    d.udp_rcvbuf = udp_rcvbuf_errors();
    d.peer_tx    = read_long("/sys/class/net/" + peer_if + "/statistics/tx_dropped");
    d.tap_tx     = read_long("/sys/class/net/ixo1/statistics/tx_dropped");
    return d;
}

struct pools
{
    unsigned rx = 0;
    unsigned tx = 0;
};

pools read_pools(dpdk::dpdk_port* port)
{
    return {rte_mempool_avail_count(port->rx_pool()), rte_mempool_avail_count(port->tx_pool())};
}

// Pool counts once nothing is in flight: they hold still for 200 ms.
pools settled_pools(dpdk::dpdk_port* port)
{
    pools last = read_pools(port);
    for (int i = 0; i < 50; ++i) {
        ixo::sleep_for_monotonic(std::chrono::milliseconds(200));
        const pools now = read_pools(port);
        if (now.rx == last.rx && now.tx == last.tx)
            return now;
        last = now;
    }
    return last;
}

// The kernel's UDP socket, with buffers large enough that the checker's
// scheduling never drops an echo.
class kernel_socket : public kernel_udp_socket
{
public:
    kernel_socket()
    try : kernel_udp_socket(KERNEL_ADDR, 0, SOCK_BUF_BYTES) {
    } catch (const std::exception& e) {
        die(e.what());
    }
};

struct phase_result
{
    uint64_t sent      = 0;
    uint64_t received  = 0; // sound echoes, each seq once
    uint64_t corrupted = 0; // damaged echoes
    uint64_t duplicate = 0; // a seq seen twice
    uint64_t reordered = 0; // a seq below one already seen
    double seconds     = 0;
    uint64_t lost() const { return sent > received ? sent - received : 0; }
};

// The transport side: a receive client, a send client and a thread echoing
// every received frame through the send client.
class echo_side
{
public:
    echo_side(const std::shared_ptr<dpdk_io_service>& io_srv, const udp_dpdk_link::sptr& link)
    {
        _rx = io_srv->make_recv_client(
            link, CLIENT_FRAMES, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; }, link,
            0,
            [](frame_buff::uptr frame, recv_link_if* l, send_link_if*) {
                l->release_recv_buff(std::move(frame));
            });
        _tx = io_srv->make_send_client(
            link, CLIENT_FRAMES,
            [](frame_buff::uptr frame, send_link_if* l) { l->release_send_buff(std::move(frame)); }, link, 0,
            nullptr, nullptr);
        _thread = std::thread([this] {
            use_helper_cpus();
            _run();
        });
    }

    ~echo_side()
    {
        _stop = true;
        _thread.join();
        _tx.reset();
        _rx.reset();
    }

    uint64_t echoed() const { return _echoed.load(); }
    uint64_t no_send_buffer() const { return _no_send_buffer.load(); }

private:
    void _run()
    {
        while (!_stop) {
            frame_buff::uptr in = _rx->get_recv_buff(10);
            if (!in)
                continue;
            frame_buff::uptr out = _tx->get_send_buff(1000);
            if (!out) {
                ++_no_send_buffer;
                _rx->release_recv_buff(std::move(in));
                continue;
            }
            std::memcpy(out->data(), in->data(), in->packet_size());
            out->set_packet_size(in->packet_size());
            _tx->release_send_buff(std::move(out));
            _rx->release_recv_buff(std::move(in));
            ++_echoed;
        }
    }

    recv_io_if::sptr _rx;
    send_io_if::sptr _tx;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _echoed{0};
    std::atomic<uint64_t> _no_send_buffer{0};
    std::thread _thread;
};

// progress(elapsed s, the result so far, datagrams sent so far).
using progress_fn = std::function<void(double, const phase_result&, uint64_t)>;

// Sends datagrams first_seq.. at rate per second for seconds from the kernel
// socket and checks the echoes; progress is called about once a second from
// the checking thread.
phase_result run_phase(kernel_socket& sock,
    uint16_t link_port,
    uint32_t first_seq,
    unsigned rate,
    double seconds,
    const progress_fn& progress = nullptr)
{
    const uint64_t total = static_cast<uint64_t>(rate * seconds);
    phase_result r;
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> sending{true};
    std::vector<bool> seen(total, false);

    std::thread checker([&] {
        use_helper_cpus();
        std::vector<std::vector<uint8_t>> bufs(BATCH, std::vector<uint8_t>(2048));
        std::vector<struct iovec> iov(BATCH);
        std::vector<struct mmsghdr> msgs(BATCH);
        uint64_t highest = 0;
        bool any         = false;
        auto last_quiet  = clock_type::now();
        auto next_report = clock_type::now() + std::chrono::seconds(1);
        const auto start = clock_type::now();
        for (;;) {
            struct pollfd pfd = {sock.fd(), POLLIN, 0};
            const int ready   = ::poll(&pfd, 1, 100);
            const auto now    = clock_type::now();
            if (progress && now >= next_report) {
                next_report += std::chrono::seconds(1);
                progress(std::chrono::duration<double>(now - start).count(), r, sent.load());
            }
            if (ready <= 0) {
                // Done when the sender is and the echoes have stopped coming
                // for a second (or all came back).
                if (!sending
                    && (r.received + r.corrupted + r.duplicate >= sent
                        || now - last_quiet > std::chrono::seconds(1)))
                    break;
                continue;
            }
            last_quiet = now;
            for (size_t i = 0; i < BATCH; ++i) {
                iov[i]                     = {bufs[i].data(), bufs[i].size()};
                msgs[i].msg_hdr            = {};
                msgs[i].msg_hdr.msg_iov    = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(sock.fd(), msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                const int64_t s = check_payload(bufs[i].data(), msgs[i].msg_len);
                if (s < 0 || static_cast<uint64_t>(s) < first_seq
                    || static_cast<uint64_t>(s) - first_seq >= total) {
                    ++r.corrupted;
                    continue;
                }
                const uint64_t k = static_cast<uint64_t>(s) - first_seq;
                if (seen[k]) {
                    ++r.duplicate;
                    continue;
                }
                seen[k] = true;
                ++r.received;
                if (any && k < highest)
                    ++r.reordered;
                highest = std::max(highest, k);
                any     = true;
            }
        }
    });

    // Paced sender: datagram k is due at start + k / rate.
    std::vector<std::vector<uint8_t>> bufs(BATCH, std::vector<uint8_t>(MAX_FRAME));
    std::vector<struct iovec> iov(BATCH);
    std::vector<struct mmsghdr> msgs(BATCH);
    struct sockaddr_in dst = {};
    dst.sin_family         = AF_INET;
    dst.sin_addr.s_addr    = inet_addr(PORT_ADDR);
    dst.sin_port           = htons(link_port);
    const auto start       = clock_type::now();
    uint64_t k             = 0;
    while (k < total) {
        const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        const uint64_t due   = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate) + 1);
        if (k >= due) {
            ixo::sleep_for_monotonic(std::chrono::microseconds(50));
            continue;
        }
        const size_t n = std::min<uint64_t>(BATCH, due - k);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t seq = static_cast<uint32_t>(first_seq + k + i);
            fill_payload(seq, bufs[i].data());
            iov[i]                      = {bufs[i].data(), payload_size(seq)};
            msgs[i].msg_hdr             = {};
            msgs[i].msg_hdr.msg_name    = &dst;
            msgs[i].msg_hdr.msg_namelen = sizeof(dst);
            msgs[i].msg_hdr.msg_iov     = &iov[i];
            msgs[i].msg_hdr.msg_iovlen  = 1;
        }
        const int m = ::sendmmsg(sock.fd(), msgs.data(), static_cast<unsigned>(n), 0);
        if (m < 0) {
            if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)
                continue;
            die(std::string("sendmmsg: ") + std::strerror(errno));
        }
        k += static_cast<uint64_t>(m);
        sent.store(k);
    }
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    sending   = false;
    checker.join();
    r.sent = k;
    return r;
}

std::string counters_text(const std::shared_ptr<dpdk_io_service>& io_srv)
{
    std::ostringstream os;
    os << io_srv->get_counters();
    return os.str();
}

// The sum of the worker's drop counters (every "drop_" one and the
// transmit pool running dry): losses the transport itself counted.
uint64_t transport_drops(const dpdk::io_counters& c)
{
    uint64_t n = 0;
#define IXO_SOAK_SUM_DROPS(name, text)                                                                       \
    if (std::strncmp(#name, "drop_", 5) == 0 || std::strcmp(#name, "tx_pool_empty") == 0)                    \
        n += c.name;
    IXO_DPDK_IO_COUNTERS(IXO_SOAK_SUM_DROPS)
#undef IXO_SOAK_SUM_DROPS
    return n;
}

// One line per second of the soak, for scripts/soak's plot.
class csv_log
{
public:
    explicit csv_log(const std::string& path)
    {
        if (path.empty())
            return;
        _f = std::fopen(path.c_str(), "w");
        if (_f == nullptr)
            die("cannot write " + path + ": " + std::strerror(errno));
        std::fprintf(_f,
            "seconds,sent,received,rate_per_s,lost,kernel_lost,transport_lost,"
            "transport_counted_drops,corrupted,rss_kb,dpdk_heap_bytes\n");
    }
    ~csv_log()
    {
        if (_f != nullptr)
            std::fclose(_f);
    }
    csv_log(const csv_log&)            = delete;
    csv_log& operator=(const csv_log&) = delete;

    void row(double t,
        uint64_t sent,
        uint64_t received,
        double rate,
        uint64_t lost,
        long kernel_lost,
        uint64_t transport_lost,
        uint64_t counted,
        uint64_t corrupted,
        long rss_kb,
        size_t heap)
    {
        if (_f == nullptr)
            return;
        std::fprintf(_f, "%.0f,%lu,%lu,%.0f,%lu,%ld,%lu,%lu,%lu,%ld,%zu\n", t,
            static_cast<unsigned long>(sent), static_cast<unsigned long>(received), rate,
            static_cast<unsigned long>(lost), kernel_lost, static_cast<unsigned long>(transport_lost),
            static_cast<unsigned long>(counted), static_cast<unsigned long>(corrupted), rss_kb, heap);
        std::fflush(_f);
    }

private:
    std::FILE* _f = nullptr;
};

void usage()
{
    std::cerr << "usage: soak [--minutes M] [--rate N] [--probe-seconds S] [--csv FILE]" << std::endl;
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    double minutes       = 10;
    unsigned fixed_rate  = 0;
    double probe_seconds = 5;
    std::string csv_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char* v = argv[++i];
        if (a == "--csv") {
            csv_path = v;
            continue;
        }
        char* end      = nullptr;
        const double x = std::strtod(v, &end);
        if (end == v || *end != '\0' || x <= 0)
            usage();
        if (a == "--minutes")
            minutes = x;
        else if (a == "--rate")
            fixed_rate = static_cast<unsigned>(x);
        else if (a == "--probe-seconds")
            probe_seconds = x;
        else
            usage();
    }

    struct sigaction sa = {};
    sa.sa_handler       = on_sigio;
    sa.sa_flags         = SA_RESTART;
    sigaction(SIGIO, &sa, nullptr);

    CPU_ZERO(&g_helper_cpus);
    sched_getaffinity(0, sizeof(g_helper_cpus), &g_helper_cpus);
    auto ctx = dpdk::dpdk_ctx::get();
    ctx->init(ixo::device_addr_t("use_dpdk=1"));
    set_helper_cpus();
    renice_workers();
    use_helper_cpus(); // the main thread sends
    dpdk::dpdk_port* port = ctx->get_port(PORT_ID);
    if (port == nullptr)
        die("the rig configured no port 1");
    std::shared_ptr<dpdk_io_service> io_srv = ctx->get_io_service(PORT_ID);

    if (!wait_rig_ready(30000))
        die("the rig's kernel side never became ready");
    std::string ifname;
    struct rte_ether_addr kernel_mac     = {};
    const struct rte_ether_addr port_mac = port->mac_addr();
    if (!wait_until(
            [&] {
                return find_interface(KERNEL_ADDR, ifname, kernel_mac)
                    && !rte_is_same_ether_addr(&kernel_mac, &port_mac);
            },
            30000))
        die(std::string("no kernel interface holds ") + KERNEL_ADDR);

    kernel_socket sock;
    link_params_t params;
    params.recv_frame_size = MAX_FRAME;
    params.send_frame_size = MAX_FRAME;
    params.num_recv_frames = CLIENT_FRAMES;
    params.num_send_frames = CLIENT_FRAMES;
    // A first attach teaches the port's ARP cache the kernel's address; the
    // entry stays for the port's life, so the baseline is taken after it.
    {
        auto warm = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), params);
        io_srv->attach_send_link(warm);
        io_srv->detach_send_link(warm);
    }
    const pools idle      = settled_pools(port);
    const memory mem_idle = read_memory();

    auto link = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), params);
    io_srv->attach_recv_link(link);
    io_srv->attach_send_link(link);
    const uint16_t link_port = rte_be_to_cpu_16(link->get_local_port());

    int rc = 0;
    {
        echo_side echo(io_srv, link);
        uint32_t seq = 0;

        unsigned rate = fixed_rate;
        if (rate == 0) {
            auto clean = [&](unsigned probe) {
                const phase_result r = run_phase(sock, link_port, seq, probe, probe_seconds);
                seq += static_cast<uint32_t>(r.sent);
                std::printf("probe %7u/s: sent %lu received %lu lost %lu corrupted %lu\n", probe,
                    static_cast<unsigned long>(r.sent), static_cast<unsigned long>(r.received),
                    static_cast<unsigned long>(r.lost()), static_cast<unsigned long>(r.corrupted));
                std::fflush(stdout);
                return r.lost() == 0 && r.corrupted == 0 && r.duplicate == 0;
            };
            // Raise the rate by half each step until a probe loses a
            // datagram, then halve the gap twice.
            unsigned good = 0, bad = 0;
            for (unsigned probe = START_RATE; probe <= MAX_RATE; probe += probe / 2) {
                if (!clean(probe)) {
                    bad = probe;
                    break;
                }
                good = probe;
            }
            if (good == 0)
                die("even the starting rate loses datagrams");
            for (int i = 0; i < 2 && bad != 0; ++i) {
                const unsigned mid        = good + (bad - good) / 2;
                (clean(mid) ? good : bad) = mid;
            }
            // A probe lasts seconds, the soak minutes: keep a margin.
            rate = good - good / SOAK_MARGIN_DIVISOR;
            std::printf("highest clean probe %u/s; soaking at %u/s\n", good, rate);
        }

        const pools before                = settled_pools(port);
        const memory mem_before           = read_memory();
        const kernel_drops kd_before      = read_kernel_drops(ifname);
        const std::string counters_before = counters_text(io_srv);
        const uint64_t counted_before     = transport_drops(io_srv->get_counters());
        csv_log csv(csv_path);
        std::printf("soak: %g minutes at %u datagrams/s, payloads %zu..%zu bytes\n", minutes, rate,
            MIN_PAYLOAD, MAX_FRAME);
        std::fflush(stdout);
        // The checker's own bookkeeping is allocated when the phase starts:
        // process memory is compared from the first second of the phase on.
        memory mem_first, mem_last;
        unsigned seconds_seen       = 0;
        uint64_t sent_last          = 0; // a second ago: their echoes are due
        uint64_t received_last      = 0;
        const phase_result r        = run_phase(sock, link_port, seq, rate, minutes * 60,
                   [&](double t, const phase_result& now, uint64_t sent_now) {
                mem_last = read_memory();
                if (seconds_seen++ == 0)
                    mem_first = mem_last;
                // Lost so far: datagrams sent over a second ago with no echo.
                const uint64_t lost    = sent_last > now.received ? sent_last - now.received : 0;
                const long kernel      = read_kernel_drops(ifname).since(kd_before).total();
                const uint64_t own     = lost > uint64_t(std::max(kernel, 0L)) ? lost - kernel : 0;
                const uint64_t counted = transport_drops(io_srv->get_counters()) - counted_before;
                csv.row(t, sent_now, now.received, double(now.received - received_last), lost, kernel, own,
                           counted, now.corrupted, mem_last.rss_kb, mem_last.heap_alloc);
                sent_last     = sent_now;
                received_last = now.received;
                if (seconds_seen % 60 != 0)
                    return;
                std::printf("  %4.0f s: received %lu, lost so far %lu (transport %lu, of which it "
                                          "counted %lu; kernel %ld), corrupted %lu, VmRSS %ld kB\n",
                           t, static_cast<unsigned long>(now.received), static_cast<unsigned long>(lost),
                           static_cast<unsigned long>(own), static_cast<unsigned long>(counted), kernel,
                           static_cast<unsigned long>(now.corrupted), mem_last.rss_kb);
                std::fflush(stdout);
            });
        const pools after           = settled_pools(port);
        const memory mem_after      = read_memory();
        const kernel_drops kd_after = read_kernel_drops(ifname);

        std::printf("datagrams sent %lu received %lu lost %lu corrupted %lu duplicated %lu"
                    " reordered %lu in %.1f s (%.0f/s)\n",
            static_cast<unsigned long>(r.sent), static_cast<unsigned long>(r.received),
            static_cast<unsigned long>(r.lost()), static_cast<unsigned long>(r.corrupted),
            static_cast<unsigned long>(r.duplicate), static_cast<unsigned long>(r.reordered), r.seconds,
            r.sent / r.seconds);
        // Losses the kernel owns (its socket buffer, the tap's queue) are not
        // the transport's: they are reported apart and do not fail the soak.
        const kernel_drops kd         = kd_after.since(kd_before);
        const uint64_t kernel_lost    = uint64_t(std::max(kd.total(), 0L));
        const uint64_t transport_lost = r.lost() > kernel_lost ? r.lost() - kernel_lost : 0;
        const uint64_t counted        = transport_drops(io_srv->get_counters()) - counted_before;
        std::printf("lost by the transport %lu (counted by its drop counters %lu, the rest "
                    "unaccounted); lost in the kernel %lu (not the transport's)\n",
            static_cast<unsigned long>(transport_lost), static_cast<unsigned long>(counted),
            static_cast<unsigned long>(kernel_lost));
        std::printf("kernel drops: UDP socket buffer %ld, tap queue (tx of tap ixo1) %ld, tx of %s %ld\n",
            kd.udp_rcvbuf, kd.tap_tx, ifname.c_str(), kd.peer_tx);
        std::printf("SIGIO signals (kernel's fallback for a full signal queue): %lu\n",
            static_cast<unsigned long>(g_sigio.load()));
        std::printf("echo thread: echoed %lu, no send buffer %lu\n",
            static_cast<unsigned long>(echo.echoed()), static_cast<unsigned long>(echo.no_send_buffer()));
        std::printf("pools (free) with clients: rx %u -> %u, tx %u -> %u\n", before.rx, after.rx, before.tx,
            after.tx);
        std::printf("memory during the soak (1 s to end): VmRSS %ld -> %ld kB (%+ld), VmHWM %ld"
                    " -> %ld kB\n",
            mem_first.rss_kb, mem_last.rss_kb, mem_last.rss_kb - mem_first.rss_kb, mem_first.hwm_kb,
            mem_last.hwm_kb);
        std::printf("memory around the soak: VmRSS %ld -> %ld kB, DPDK heap %zu -> %zu bytes (%+ld)\n",
            mem_before.rss_kb, mem_after.rss_kb, mem_before.heap_alloc, mem_after.heap_alloc,
            static_cast<long>(mem_after.heap_alloc) - static_cast<long>(mem_before.heap_alloc));
        std::printf(
            "worker before: %s\nworker after:  %s\n", counters_before.c_str(), counters_text(io_srv).c_str());
        if (transport_lost != 0 || r.corrupted != 0 || r.duplicate != 0 || before.rx != after.rx
            || before.tx != after.tx || mem_after.heap_alloc != mem_before.heap_alloc)
            rc = 1;
    }

    io_srv->detach_send_link(link);
    io_srv->detach_recv_link(link);
    link.reset();
    const pools done      = settled_pools(port);
    const memory mem_done = read_memory();
    std::printf("without link and clients: pools (free) rx %u -> %u, tx %u -> %u;"
                " DPDK heap %zu -> %zu bytes\n",
        idle.rx, done.rx, idle.tx, done.tx, mem_idle.heap_alloc, mem_done.heap_alloc);
    if (done.rx != idle.rx || done.tx != idle.tx || mem_done.heap_alloc != mem_idle.heap_alloc)
        rc = 1;
    std::printf("soak: %s\n", rc == 0 ? "PASS" : "FAIL");
    std::fflush(stdout);

    io_srv.reset();
    ctx.reset();
    return rc;
}
