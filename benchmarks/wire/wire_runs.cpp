// Throughput over the virtual wire at 8000-byte payloads, per worker lcore:
// through the transport's clients, and as the same work in its best shape
// (a user thread and the worker lcore exchanging mbufs over SP/SC rings in
// bulk), on the same two CPUs. The simulated device's own work (sinking,
// sourcing) runs inside the port's receive burst on the worker; its cycles
// are counted apart, and so are the worker's idle passes, so that the
// worker's own cost per frame can be told from both.
#include "eal_cleanup.hpp"
#include "cpu_pin.hpp"
#include "common/kernel_udp.hpp"
#include "common/raw_port.hpp"
#include "common/sample_stats.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/eal_args.hpp"
#include "transport/service/flow_table.hpp"
#include "transport/wire/rx_classify.hpp"
#include "transport/wire/wire.hpp"
#include "transport/udp_dpdk_link.hpp"
#include "utils/prefs.hpp"
#include "plain_clients.hpp"
#include "sim_device.hpp"
#include "wire/wire_bench.hpp"
#include <ixo/device_addr.hpp>
#include <ixolib/transport/dpdk_io_service_client.hpp>
#include <ixolib/transport/io_if.hpp>
#include <rte_byteorder.h>
#include <rte_cycles.h>
#include <rte_eal.h>
#include <rte_hash.h>
#include <rte_jhash.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_pause.h>
#include <rte_ring.h>
#include <rte_udp.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace bench {

using namespace ixo::test;
using namespace ixo::transport;
using sim::sim_device;

namespace {

constexpr size_t NUM_FRAMES = 511; // per client, as the test driver's links
constexpr size_t HDRS       = sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr) + sizeof(rte_udp_hdr);
// Frames per ring operation and per burst: the worker's burst.
constexpr uint16_t BURST = 16;
// Reference: its rings (a power of two above a client's frames) and its
// buffers of 8042-byte frames with their data room.
constexpr unsigned REF_RING = 512;
// As many buffers as the transport's pool in the wire rig (scripts/bench:
// dpdk_num_mbufs), so that a deep client fits on both sides alike.
constexpr unsigned RAW_MBUFS    = 34815;
constexpr uint16_t RAW_ROOM     = RTE_PKTMBUF_HEADROOM + 9216;
constexpr uint16_t RAW_UDP_PORT = 50001;
// A receive run's tail: the source is off, the user takes what is left
// until nothing has come for this long.
constexpr int DRAIN_MS = 50;
// The one-core loops are information only: half a run each.
constexpr double RAW_SHARE = 0.5;
// A deep client rides out the machine's longest stalls of a user thread
// (0.5-1.3 ms seen on this kind of VM): 2 ms of frames at the run's rate.
constexpr double DEEP_SECONDS = 2e-3;
// A gap in a thread's loop longer than this is time the machine took from
// it: a user's or the worker's pass over 16 frames takes a few us.
constexpr double STALL_MIN_SECONDS = 20e-6;
// Buffers of a receive pool a client cannot have: the port's receive queue,
// the lcores' caches and the frames in flight in the worker.
constexpr size_t POOL_RESERVE = 2048;
// The workers run's alternating slices: long enough for millions of frames,
// short enough that the machine's modes change seldom within a pair.
constexpr double WORKERS_SLICE_S = 0.1;
// The copying runs' alternating slices, as the flows' (ALTERNATING).
constexpr double COPY_SLICE_S = 0.1;

void print_result(const std::string& name, double value)
{
    std::printf("RESULT %s %.6g\n", name.c_str(), value);
    std::fflush(stdout);
}

double cycles_to_ns(uint64_t cycles)
{
    return static_cast<double>(cycles) * 1e9 / static_cast<double>(rte_get_tsc_hz());
}

uint64_t seconds_to_cycles(double seconds)
{
    return static_cast<uint64_t>(seconds * static_cast<double>(rte_get_tsc_hz()));
}

// The worker's busy time, seen from the receive bursts it makes on the wire
// (an rx callback ahead of the device's). Everything the worker transmits
// comes back in its next burst, and everything the device sources reaches
// it in a burst, so the time from one burst to the next was spent on frames
// when that burst brings frames back or the one before it brought sourced
// ones; otherwise the worker had nothing to do. Written by the polling lcore
// only; never freed, as the device.
// The same bursts show the worker's own stalls: the longest time between
// two of them, and how many such gaps were longer than stall_limit, since a
// run last raised stall_epoch.
struct pass_meter
{
    const sim_device* dev = nullptr;
    std::atomic<uint64_t> busy_cycles{0};
    std::atomic<uint32_t> stall_epoch{0};
    std::atomic<uint64_t> stall_limit{0};
    std::atomic<uint64_t> stall_longest{0};
    std::atomic<uint64_t> stalls_over{0};
    std::atomic<uint64_t> stalled_cycles{0}; // in gaps over STALL_MIN_SECONDS
    uint64_t _last_tsc     = 0;
    uint64_t _last_sourced = 0;
    uint32_t _epoch_seen   = 0;
    uint64_t stall_min     = seconds_to_cycles(STALL_MIN_SECONDS);
    // The cross-core round trip as the phase's worker sees it: the user
    // writes ping, the worker's next burst copies it to pong (worker_round_trip).
    alignas(64) std::atomic<uint64_t> ping{0};
    alignas(64) std::atomic<uint64_t> pong{0};

    static uint16_t callback(uint16_t, uint16_t, struct rte_mbuf*[], uint16_t nb_pkts, uint16_t, void* arg)
    {
        auto* m              = static_cast<pass_meter*>(arg);
        const uint64_t asked = m->ping.load(std::memory_order_acquire);
        if (asked != m->pong.load(std::memory_order_relaxed))
            m->pong.store(asked, std::memory_order_release);
        const uint64_t now     = rte_rdtsc();
        const uint64_t sourced = m->dev->sourced.load(std::memory_order_relaxed);
        if (m->_last_tsc != 0 && (nb_pkts > 0 || sourced != m->_last_sourced)) {
            m->busy_cycles.store(m->busy_cycles.load(std::memory_order_relaxed) + (now - m->_last_tsc),
                std::memory_order_relaxed);
        }
        const uint32_t epoch = m->stall_epoch.load(std::memory_order_relaxed);
        if (epoch != m->_epoch_seen) {
            m->_epoch_seen = epoch;
            m->stall_longest.store(0, std::memory_order_relaxed);
            m->stalls_over.store(0, std::memory_order_relaxed);
            m->stalled_cycles.store(0, std::memory_order_relaxed);
        } else if (m->_last_tsc != 0) {
            const uint64_t gap = now - m->_last_tsc;
            if (gap > m->stall_longest.load(std::memory_order_relaxed))
                m->stall_longest.store(gap, std::memory_order_relaxed);
            const uint64_t limit = m->stall_limit.load(std::memory_order_relaxed);
            if (limit != 0 && gap > limit)
                m->stalls_over.store(
                    m->stalls_over.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (gap > m->stall_min)
                m->stalled_cycles.store(
                    m->stalled_cycles.load(std::memory_order_relaxed) + gap, std::memory_order_relaxed);
        }
        m->_last_tsc     = now;
        m->_last_sourced = sourced;
        return nb_pkts;
    }
};

// The device, and the meter ahead of it, on the wire's receive queue.
struct wire_end
{
    sim_device* dev   = nullptr;
    pass_meter* meter = nullptr;
};

wire_end install_device(uint16_t port_id,
    const struct rte_ether_addr& port_mac,
    uint32_t port_ipv4,
    struct rte_mempool* pool,
    const char* device_addr = WIRE_DEVICE_ADDR)
{
    auto* dev = new sim_device;
    if (rte_ether_unformat_addr(WIRE_DEVICE_MAC, &dev->mac) != 0)
        throw std::runtime_error("bad device MAC");
    inet_pton(AF_INET, device_addr, &dev->ipv4);
    dev->udp_port       = rte_cpu_to_be_16(WIRE_DEVICE_PORT);
    dev->source_pool    = pool;
    dev->source_ipv4    = port_ipv4;
    dev->source_mac     = port_mac;
    dev->source_payload = WIRE_PAYLOAD;
    dev->install(port_id);
    auto* meter = new pass_meter;
    meter->dev  = dev;
    if (rte_eth_add_first_rx_callback(port_id, 0, &pass_meter::callback, meter) == nullptr)
        throw std::runtime_error("rte_eth_add_first_rx_callback failed");
    return wire_end{dev, meter};
}

// Round trips of the in-phase measure, and the longest wait for one answer:
// a worker that stops polling leaves the measure without a value.
constexpr unsigned WORKER_RTT_COUNT   = 20000;
constexpr double WORKER_RTT_TIMEOUT_S = 0.05;

// Median round trip in ns between the user's CPU and the phase's worker,
// which answers from its receive bursts while it polls an idle wire (a pass
// without frames takes it tens of ns); 0 when it did not answer.
double worker_round_trip(const wire_end& end, int cpu)
{
    std::vector<double> cycles;
    cycles.reserve(WORKER_RTT_COUNT);
    std::thread ask([&] {
        pin_thread(cpu);
        const uint64_t timeout = seconds_to_cycles(WORKER_RTT_TIMEOUT_S);
        uint64_t k             = end.meter->pong.load();
        for (unsigned i = 0; i < WORKER_RTT_COUNT; ++i) {
            const uint64_t t0 = rte_rdtsc();
            end.meter->ping.store(++k, std::memory_order_release);
            while (end.meter->pong.load(std::memory_order_acquire) != k) {
                if (rte_rdtsc() - t0 > timeout)
                    return;
                rte_pause();
            }
            cycles.push_back(static_cast<double>(rte_rdtsc() - t0));
        }
    });
    ask.join();
    if (cycles.size() < WORKER_RTT_COUNT)
        return 0;
    return compute_percentiles(cycles).p50 * 1e9 / static_cast<double>(rte_get_tsc_hz());
}

// Counters of the wire before a run; the run's share once it is over.
struct wire_window
{
    const wire_end& end;
    uint64_t sunk0, sourced0, sim0, busy0;

    explicit wire_window(const wire_end& e)
        : end(e)
        , sunk0(e.dev->sunk.load())
        , sourced0(e.dev->sourced.load())
        , sim0(e.dev->cycles.load())
        , busy0(e.meter->busy_cycles.load())
    {}
    uint64_t sunk() const { return end.dev->sunk.load() - sunk0; }
    uint64_t sourced() const { return end.dev->sourced.load() - sourced0; }
    uint64_t sim_cycles() const { return end.dev->cycles.load() - sim0; }
    // The worker's busy cycles without the device's.
    uint64_t worker_cycles() const
    {
        const uint64_t busy = end.meter->busy_cycles.load() - busy0;
        const uint64_t sim  = sim_cycles();
        return busy > sim ? busy - sim : 0;
    }
};

// What a receiving user saw, from the sequence numbers the device wrote.
struct seq_count
{
    uint64_t received = 0;
    uint64_t first = 0, last = 0;
    uint64_t out_of_order = 0;

    void add(uint64_t seq)
    {
        if (received == 0)
            first = last = seq;
        else if (seq > last)
            last = seq;
        else
            ++out_of_order;
        ++received;
    }
    // Numbers between the first and the last that never arrived.
    uint64_t gaps() const { return received == 0 ? 0 : last - first + 1 - (received - out_of_order); }
};

// What the machine does to the user thread: the longest time its loop went
// without running (between two consecutive TSC reads of its own), and how
// many such gaps outlasted the client's ring at the run's rate (frames /
// rate): a gap that long overflows the ring whatever the transport does;
// and the time in all gaps over STALL_MIN_SECONDS (many shorter ones put a
// user behind as well). A gap includes a wait inside a call that slept
// until the worker woke it; the thread's voluntary context switches in the
// run say how often it slept, its involuntary ones how often the kernel ran
// another thread there. The worker's own stalls in the same window come
// from its pass meter: a user that slept through one of them shows it too,
// and lost nothing by it.
struct stall_probe
{
    stall_probe(size_t frames_, uint64_t rate_fps, pass_meter* meter_)
        : frames(frames_)
        , rate(rate_fps)
        , ring_cycles(rate_fps ? static_cast<uint64_t>(static_cast<double>(frames)
                          / static_cast<double>(rate_fps) * static_cast<double>(rte_get_tsc_hz()))
                               : 0)
        , meter(meter_)
    {}
    // In the user thread: before its loop, each time round it, after it.
    void start()
    {
        getrusage(RUSAGE_THREAD, &_ru0);
        meter->stall_limit.store(ring_cycles);
        meter->stall_epoch.fetch_add(1);
    }
    void tick(uint64_t now)
    {
        if (_last != 0) {
            const uint64_t gap = now - _last;
            longest            = std::max(longest, gap);
            if (ring_cycles != 0 && gap > ring_cycles)
                ++over_ring;
            if (gap > _stall_min)
                stalled += gap;
        }
        _last = now;
    }
    void stop()
    {
        struct rusage ru;
        getrusage(RUSAGE_THREAD, &ru);
        sleeps         = static_cast<uint64_t>(ru.ru_nvcsw - _ru0.ru_nvcsw);
        preempted      = static_cast<uint64_t>(ru.ru_nivcsw - _ru0.ru_nivcsw);
        worker_longest = meter->stall_longest.load();
        worker_over    = meter->stalls_over.load();
        worker_stalled = meter->stalled_cycles.load();
    }
    // "<prefix>_frames", _rate_fps (asked of the source; 0: flooded),
    // _ring_ns (0 when flooded), _stall_max_ns,
    // _stalls_over_ring, _user_sleeps, _user_preempted,
    // _stalled_ns (in gaps over STALL_MIN_SECONDS), _worker_stall_max_ns,
    // _worker_stalls_over_ring, _worker_stalled_ns.
    void print(const std::string& prefix) const;

    size_t frames;
    uint64_t rate;
    uint64_t ring_cycles;
    pass_meter* meter;
    uint64_t longest        = 0;
    uint64_t over_ring      = 0;
    uint64_t sleeps         = 0;
    uint64_t preempted      = 0;
    uint64_t worker_longest = 0;
    uint64_t worker_over    = 0;
    uint64_t stalled        = 0;
    uint64_t worker_stalled = 0;

private:
    uint64_t _last      = 0;
    uint64_t _stall_min = seconds_to_cycles(STALL_MIN_SECONDS);
    struct rusage _ru0  = {};
};

// Delivery latency: from the worker's receive burst that brought a sourced
// frame (the device's stamp) to the user taking it, on the TSC.
struct latency_samples
{
    latency_samples() { cycles.reserve(MAX_SAMPLES); }
    void add(const uint8_t* payload)
    {
        uint64_t stamp = 0;
        std::memcpy(&stamp, payload + 8, sizeof(stamp));
        const uint64_t now = rte_rdtsc();
        if (cycles.size() < MAX_SAMPLES && now > stamp)
            cycles.push_back(now - stamp);
    }
    // "<prefix>_p50_ns", _p99_ns, _p999_ns.
    void print(const std::string& prefix)
    {
        const double ns_per_cycle = 1e9 / static_cast<double>(rte_get_tsc_hz());
        for (const auto& q : {std::make_pair("_p50_ns", 0.5), std::make_pair("_p99_ns", 0.99),
                 std::make_pair("_p999_ns", 0.999)}) {
            double v = 0;
            if (!cycles.empty()) {
                const size_t k = std::min(
                    cycles.size() - 1, static_cast<size_t>(q.second * static_cast<double>(cycles.size())));
                std::nth_element(cycles.begin(), cycles.begin() + static_cast<long>(k), cycles.end());
                v = static_cast<double>(cycles[k]) * ns_per_cycle;
            }
            print_result(prefix + q.first, v);
        }
    }
    static constexpr size_t MAX_SAMPLES = size_t(1) << 23;
    std::vector<uint64_t> cycles;
};

void stall_probe::print(const std::string& prefix) const
{
    print_result(prefix + "_frames", static_cast<double>(frames));
    print_result(prefix + "_rate_fps", static_cast<double>(rate));
    print_result(prefix + "_ring_ns", cycles_to_ns(ring_cycles));
    print_result(prefix + "_stall_max_ns", cycles_to_ns(longest));
    print_result(prefix + "_stalls_over_ring", static_cast<double>(over_ring));
    print_result(prefix + "_user_sleeps", static_cast<double>(sleeps));
    print_result(prefix + "_user_preempted", static_cast<double>(preempted));
    print_result(prefix + "_worker_stall_max_ns", cycles_to_ns(worker_longest));
    print_result(prefix + "_worker_stalls_over_ring", static_cast<double>(worker_over));
    print_result(prefix + "_stalled_ns", cycles_to_ns(stalled));
    print_result(prefix + "_worker_stalled_ns", cycles_to_ns(worker_stalled));
}

// A client deep enough for DEEP_SECONDS at rate_fps: a ring's capacity
// (2^k - 1 frames), at least a test driver's 511, at most what a pool of
// pool_size buffers leaves beside its reserve.
size_t deep_frames(double rate_fps, size_t pool_size)
{
    const double want = rate_fps * DEEP_SECONDS;
    size_t frames     = NUM_FRAMES;
    while (static_cast<double>(frames) < want)
        frames = 2 * frames + 1;
    const size_t room = pool_size > POOL_RESERVE ? pool_size - POOL_RESERVE : 0;
    while (frames > room && frames > NUM_FRAMES)
        frames /= 2;
    return frames;
}

// Loads of the latency runs, as fractions of the flooded receive rate of
// the same phase.
constexpr double LATENCY_LOADS[] = {0.1, 0.5, 0.9};

std::string load_name(double load)
{
    return std::to_string(static_cast<int>(load * 100 + 0.5));
}

// A send run's figures: frames the device sank in secs.
void print_send(const std::string& prefix, const wire_window& w, uint64_t window_cycles)
{
    const uint64_t frames = w.sunk();
    const double secs     = cycles_to_ns(window_cycles) / 1e9;
    print_result(prefix + "_fps", static_cast<double>(frames) / secs);
    print_result(
        prefix + "_worker_ns", frames ? cycles_to_ns(w.worker_cycles()) / static_cast<double>(frames) : 0);
    print_result(prefix + "_sim_ns", frames ? cycles_to_ns(w.sim_cycles()) / static_cast<double>(frames) : 0);
}

// A receive run's figures. Every frame the device offered was either taken
// by the user, dropped for a full client ring, or lost.
void print_recv(const std::string& prefix,
    const wire_window& w,
    const seq_count& seen,
    uint64_t ring_full,
    uint64_t window_cycles)
{
    const uint64_t offered = w.sourced();
    const double secs      = cycles_to_ns(window_cycles) / 1e9;
    const uint64_t handled = seen.received + ring_full;
    print_result(prefix + "_fps", static_cast<double>(seen.received) / secs);
    print_result(prefix + "_sourced", static_cast<double>(offered));
    print_result(prefix + "_offered_fps", static_cast<double>(offered) / secs);
    print_result(prefix + "_ring_full", static_cast<double>(ring_full));
    print_result(prefix + "_lost", static_cast<double>(offered > handled ? offered - handled : 0));
    print_result(prefix + "_gaps", static_cast<double>(seen.gaps()));
    print_result(prefix + "_out_of_order", static_cast<double>(seen.out_of_order));
    print_result(
        prefix + "_worker_ns", offered ? cycles_to_ns(w.worker_cycles()) / static_cast<double>(offered) : 0);
    print_result(
        prefix + "_sim_ns", offered ? cycles_to_ns(w.sim_cycles()) / static_cast<double>(offered) : 0);
}

int user_cpu(const wire_options& opt)
{
    return opt.cpus.empty() ? -1 : opt.cpus.front();
}

/***********************************************************************
 * Through the transport
 **********************************************************************/

link_params_t wire_params(size_t num_frames = NUM_FRAMES)
{
    return link_params(WIRE_PAYLOAD, num_frames);
}

// Local UDP ports of the flows of a run: consecutive, so that the device's
// source can address them all, and new in each run (a port stays taken).
uint16_t next_flow_port = 40000;

// Frames per client with `flows` flows: one flow has a test driver's 511,
// more share about 2048 (the pool must also hold the port's queue).
size_t frames_per_flow(unsigned flows)
{
    return flows <= 1 ? NUM_FRAMES : std::max<size_t>(32, 2048 / flows);
}

std::string run_prefix(const std::string& base, unsigned flows, bool burst_calls, bool copy = false)
{
    std::string p = base;
    if (flows > 1)
        p += "_f" + std::to_string(flows);
    if (!burst_calls)
        p += "_percall";
    if (copy)
        p += "_copy";
    return p;
}

// A copying user's buffers: more than the caches hold, walked in turn, so
// each copy reads and writes memory as a user's own data would.
constexpr size_t USER_BUFFER_BYTES = size_t(64) << 20;

struct user_buffer
{
    user_buffer() : bytes(USER_BUFFER_BYTES, 1) {}
    uint8_t* next()
    {
        uint8_t* p = bytes.data() + at;
        at += WIRE_PAYLOAD;
        if (at + WIRE_PAYLOAD > bytes.size())
            at = 0;
        return p;
    }
    std::vector<uint8_t> bytes;
    size_t at = 0;
};

// A copying user's limit on one core: 8000-byte copies per second for
// `seconds`, between its own cold buffer and frames as warm as a client's
// (NUM_FRAMES of them, recycled in turn): into the frames for send, out of
// them for receive; or, for information, between two cold buffers (the
// measure this benchmark used before).
enum class copy_shape { into_frames, out_of_frames, cold_to_cold };

double memcpy_rate(const wire_options& opt, copy_shape shape, double seconds)
{
    double fps = 0;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        user_buffer own, other;
        std::vector<uint8_t> frames(NUM_FRAMES * WIRE_PAYLOAD, 1);
        size_t at  = 0;
        auto frame = [&] {
            uint8_t* p = frames.data() + at * WIRE_PAYLOAD;
            at         = at + 1 == NUM_FRAMES ? 0 : at + 1;
            return p;
        };
        uint64_t copies        = 0;
        const uint64_t t0      = rte_rdtsc();
        const uint64_t end_tsc = t0 + seconds_to_cycles(seconds);
        while (rte_rdtsc() < end_tsc) {
            for (int i = 0; i < 64; ++i) {
                if (shape == copy_shape::into_frames)
                    std::memcpy(frame(), own.next(), WIRE_PAYLOAD);
                else if (shape == copy_shape::out_of_frames)
                    std::memcpy(own.next(), frame(), WIRE_PAYLOAD);
                else
                    std::memcpy(other.next(), own.next(), WIRE_PAYLOAD);
            }
            copies += 64;
        }
        const double secs = static_cast<double>(rte_rdtsc() - t0) / static_cast<double>(rte_get_tsc_hz());
        fps               = static_cast<double>(copies) / secs;
    });
    user.join();
    return fps;
}

// The limit measured right before and right after a copying run on the same
// core: "memcpy_<dir>_before_fps", "_after_fps", and their mean "_fps".
template <typename Run>
void beside_memcpy(const wire_options& opt, const std::string& dir, copy_shape shape, Run run)
{
    const double secs   = std::min(opt.seconds, 1.0) / 2;
    const double before = memcpy_rate(opt, shape, secs);
    run();
    const double after = memcpy_rate(opt, shape, secs);
    print_result("memcpy_" + dir + "_before_fps", before);
    print_result("memcpy_" + dir + "_after_fps", after);
    print_result("memcpy_" + dir + "_fps", (before + after) / 2);
}

// The links of a run, attached for one direction; detached and closed with it.
struct flow_links
{
    flow_links(dpdk_io_service& io_srv_, unsigned flows, bool recv_, size_t num_frames)
        : io_srv(io_srv_)
        , recv(recv_)
    {
        for (unsigned f = 0; f < flows; ++f) {
            links.push_back(udp_dpdk_link::make(WIRE_PORT_ID, WIRE_DEVICE_ADDR,
                std::to_string(WIRE_DEVICE_PORT), std::to_string(next_flow_port++), wire_params(num_frames)));
            if (links.back()->get_local_port() == 0)
                throw std::runtime_error("no local UDP port for a flow");
            if (recv)
                io_srv.attach_recv_link(links.back());
            else
                io_srv.attach_send_link(links.back());
        }
    }
    ~flow_links()
    {
        for (auto& link : links) {
            if (recv)
                io_srv.detach_recv_link(link);
            else
                io_srv.detach_send_link(link);
        }
    }
    dpdk_io_service& io_srv;
    bool recv;
    std::vector<udp_dpdk_link::sptr> links;
};

// The receive clients of a run's links: one per link, or one for all of
// them (frames: each client's).
std::vector<recv_io_if::sptr> recv_clients(
    dpdk_io_service& io_srv, const flow_links& fl, size_t frames, bool one_client)
{
    std::vector<recv_io_if::sptr> clients;
    if (!one_client) {
        for (auto& link : fl.links)
            clients.push_back(make_plain_recv_client(io_srv, link, frames));
        return clients;
    }
    std::vector<recv_link_if::sptr> links(fl.links.begin(), fl.links.end());
    clients.push_back(make_recv_client(
        io_srv, links, frames, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; },
        [](frame_buff::uptr frame, recv_link_if* l, send_link_if*) {
            l->release_recv_buff(std::move(frame));
        }));
    return clients;
}

// A client for all of a run's `flows` links holds as many frames as their
// own clients would together.
size_t one_client_frames(unsigned flows)
{
    return frames_per_flow(flows) * flows;
}

void transport_send(dpdk_io_service& io_srv,
    const wire_end& end,
    const wire_options& opt,
    unsigned flows          = 1,
    bool copy               = false,
    const std::string& name = "")
{
    user_buffer own;
    const size_t frames = frames_per_flow(flows);
    uint64_t window     = 0;
    std::unique_ptr<wire_window> w;
    {
        flow_links fl(io_srv, flows, false, frames);
        std::vector<send_io_if::sptr> clients;
        for (auto& link : fl.links)
            clients.push_back(make_plain_send_client(io_srv, link, frames));
        std::thread user([&] {
            pin_thread(user_cpu(opt));
            uint64_t seq = 0;
            // One flow waits for its buffers; several are visited in turn.
            const int32_t timeout = flows == 1 ? 100 : 0;
            w.reset(new wire_window(end));
            const uint64_t t0      = rte_rdtsc();
            const uint64_t end_tsc = t0 + seconds_to_cycles(opt.seconds);
            while (rte_rdtsc() < end_tsc) {
                for (auto& client : clients) {
                    frame_buff* batch[BURST];
                    size_t n = 0;
                    if (opt.burst_calls) {
                        n = client->get_send_buffs(batch, BURST, timeout);
                    } else {
                        while (n < BURST) {
                            batch[n] = client->get_send_buff(n == 0 ? timeout : 0).release();
                            if (batch[n] == nullptr)
                                break;
                            ++n;
                        }
                    }
                    for (size_t i = 0; i < n; ++i) {
                        if (copy)
                            std::memcpy(batch[i]->data(), own.next(), WIRE_PAYLOAD);
                        write_seq(static_cast<uint8_t*>(batch[i]->data()), seq++);
                        batch[i]->set_packet_size(WIRE_PAYLOAD);
                    }
                    if (opt.burst_calls) {
                        client->release_send_buffs(batch, n);
                    } else {
                        for (size_t i = 0; i < n; ++i)
                            client->release_send_buff(frame_buff::uptr(batch[i]));
                    }
                }
            }
            window = rte_rdtsc() - t0;
        });
        user.join();
        clients.clear();
    }
    print_send(name.empty() ? run_prefix("wire_send", flows, opt.burst_calls, copy) : name, *w, window);
}

// The device's source (at rate_fps, or flooding with 0) into the receive
// clients of `flows` flows (the source takes them in turn) for opt.seconds,
// then drained.
// num_frames: of each client (0: frames_per_flow).
// one_client: one client for all the flows' links (as many frames as
// their own clients would have together).
double transport_recv(dpdk_io_service& io_srv,
    const wire_end& end,
    const wire_options& opt,
    const std::string& prefix,
    uint64_t rate_fps,
    unsigned flows           = 1,
    bool copy                = false,
    latency_samples* latency = nullptr,
    bool poll                = false,
    size_t num_frames        = 0,
    bool one_client          = false)
{
    user_buffer own;
    const size_t frames = num_frames != 0 ? num_frames
        : one_client                      ? one_client_frames(flows)
                                          : frames_per_flow(flows);
    stall_probe probe(frames, rate_fps, end.meter);
    flow_links fl(io_srv, flows, true, frames);
    std::vector<recv_io_if::sptr> clients = recv_clients(io_srv, fl, frames, one_client);
    const bool single                     = clients.size() == 1;
    end.dev->source_rate_fps.store(rate_fps);
    end.dev->source_flows.store(static_cast<uint16_t>(flows));
    const dpdk::io_counters before = io_srv.get_counters();
    seq_count seen;
    uint64_t window = 0;
    std::unique_ptr<wire_window> w;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        // One flow waits for its frames; several are visited in turn.
        auto take = [&](recv_io_if& client, int timeout_ms) {
            frame_buff* batch[BURST];
            size_t n = 0;
            if (opt.burst_calls) {
                n = client.get_recv_buffs(batch, BURST, timeout_ms);
            } else {
                while (n < BURST) {
                    batch[n] = client.get_recv_buff(n == 0 ? timeout_ms : 0).release();
                    if (batch[n] == nullptr)
                        break;
                    ++n;
                }
            }
            for (size_t i = 0; i < n; ++i) {
                if (latency != nullptr)
                    latency->add(static_cast<const uint8_t*>(batch[i]->data()));
                if (copy)
                    std::memcpy(
                        own.next(), batch[i]->data(), std::min(batch[i]->packet_size(), WIRE_PAYLOAD));
                seen.add(read_seq(static_cast<const uint8_t*>(batch[i]->data()), batch[i]->packet_size()));
            }
            if (opt.burst_calls) {
                client.release_recv_buffs(batch, n);
            } else {
                for (size_t i = 0; i < n; ++i)
                    client.release_recv_buff(frame_buff::uptr(batch[i]));
            }
            return n != 0;
        };
        // A polling user never sleeps (as the reference's): timeout 0.
        const int timeout = single && !poll ? 100 : 0;
        w.reset(new wire_window(end));
        const uint64_t t0      = rte_rdtsc();
        const uint64_t end_tsc = t0 + seconds_to_cycles(opt.seconds);
        end.dev->source_to.store(fl.links.front()->get_local_port());
        probe.start();
        for (uint64_t now = t0; now < end_tsc; now = rte_rdtsc()) {
            probe.tick(now);
            bool got = false;
            for (auto& client : clients)
                got = take(*client, timeout) || got;
            if (!got && poll)
                rte_pause();
        }
        end.dev->source_to.store(0);
        window = rte_rdtsc() - t0;
        probe.stop();
        for (bool more = true; more;) {
            more = false;
            for (auto& client : clients)
                more = take(*client, single ? DRAIN_MS : 0) || more;
            if (!more && !single) {
                std::this_thread::sleep_for(std::chrono::milliseconds(DRAIN_MS));
                for (auto& client : clients)
                    more = take(*client, 0) || more;
            }
        }
    });
    user.join();
    const dpdk::io_counters after = io_srv.get_counters();
    print_recv(prefix, *w, seen, after.drop_recv_ring_full - before.drop_recv_ring_full, window);
    // The worker's other drops of the run, by reason: a frame the device
    // offered and nobody received should show up in one of them.
#define IXO_BENCH_PRINT_DROP(name, text)                                                                     \
    if (std::string(#name).compare(0, 5, "drop_") == 0 && #name != std::string("drop_recv_ring_full")        \
        && after.name != before.name)                                                                        \
        print_result(prefix + "_" #name, static_cast<double>(after.name - before.name));
    IXO_DPDK_IO_COUNTERS(IXO_BENCH_PRINT_DROP)
#undef IXO_BENCH_PRINT_DROP
    print_result(prefix + "_worker_rx", static_cast<double>(after.rx_frames - before.rx_frames));
    print_result(prefix + "_delivered", static_cast<double>(after.rx_delivered - before.rx_delivered));
    end.dev->source_rate_fps.store(0);
    end.dev->source_flows.store(1);
    clients.clear();
    probe.print(prefix);
    if (latency != nullptr)
        latency->print(prefix);
    const double secs = static_cast<double>(window) / static_cast<double>(rte_get_tsc_hz());
    return secs > 0 ? static_cast<double>(seen.received) / secs : 0;
}

// The copying user and its limit in the same window, on the same CPU:
// slices of COPY_SLICE_S take turns between the transport's copying user
// (as transport_send and transport_recv with copy) and one core's memcpy of
// as much the same way round between the user's own buffer and 511 buffers
// of the transport's own pool (the port's receive or transmit pool), with
// the payload as far into its cache line as the transport's frames have it
// (on receive 18 bytes: the mbuf's 40-byte record and the 42 bytes of
// headers come first; on send 0). For information the same memcpy with 511
// frames of a contiguous array at that offset, and at the offset where the
// earlier limit's vector had them (where malloc places a block that large:
// 16 or 48 bytes into a line). In the limit's slices the transport has
// nothing to do: nothing is sent, the device's source is off, the worker
// polls an idle wire, as it did when the limit ran before and after the
// run. Each counts the copies it finished in its own slices:
// "wire_<dir>_copy_alt_fps", "memcpy_<dir>_alt_fps" (the pool's buffers),
// "memcpy_<dir>_alt_array_fps", "memcpy_<dir>_alt_earlier_fps", and the
// offsets in their lines "wire_<dir>_payload_line_offset",
// "memcpy_earlier_line_offset".
void copy_alternating(dpdk_io_service& io_srv,
    const wire_end& end,
    const wire_options& opt,
    bool recv,
    struct rte_mempool* pool)
{
    user_buffer own;
    // The limit's frames, from a line boundary, with room for any offset.
    std::vector<uint8_t> room((NUM_FRAMES * WIRE_PAYLOAD + 2 * RTE_CACHE_LINE_SIZE), 1);
    uint8_t* const frames = RTE_PTR_ALIGN_CEIL(room.data(), RTE_CACHE_LINE_SIZE);
    static_assert(WIRE_PAYLOAD % RTE_CACHE_LINE_SIZE == 0, "the limit's frames keep one offset");
    flow_links fl(io_srv, 1, recv, NUM_FRAMES);
    send_io_if::sptr tx;
    recv_io_if::sptr rx;
    if (recv)
        rx = make_plain_recv_client(io_srv, fl.links.front(), NUM_FRAMES);
    else
        tx = make_plain_send_client(io_srv, fl.links.front(), NUM_FRAMES);
    const uint16_t to = fl.links.front()->get_local_port();
    end.dev->source_rate_fps.store(0);
    end.dev->source_flows.store(1);
    // 511 buffers of the transport's own pool for the limit: the same
    // memory, laid out as the user's frames are (one pool element apart).
    std::vector<struct rte_mbuf*> bufs(NUM_FRAMES);
    if (rte_pktmbuf_alloc_bulk(pool, bufs.data(), NUM_FRAMES) != 0)
        throw std::runtime_error("no buffers for the copying limit");
    enum side { transport = 0, limit = 1, limit_array = 2, limit_earlier = 3, sides = 4 };
    const size_t earlier = reinterpret_cast<uintptr_t>(room.data()) % RTE_CACHE_LINE_SIZE;
    seq_count seen;
    uint64_t copies[sides] = {};
    uint64_t cycles[sides] = {};
    size_t offset          = 0; // of the transport's payloads in their line
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        size_t at    = 0;
        uint64_t seq = 0;
        auto frame   = [&](size_t off) {
            uint8_t* p = frames + at * WIRE_PAYLOAD + off;
            at         = at + 1 == NUM_FRAMES ? 0 : at + 1;
            return p;
        };
        // A pool buffer's payload: past its headroom and the headers, at the
        // transport's offset in the line.
        auto pool_frame = [&] {
            uint8_t* p = static_cast<uint8_t*>(bufs[at]->buf_addr) + RTE_PKTMBUF_HEADROOM + HDRS;
            p          = RTE_PTR_ALIGN_CEIL(p, RTE_CACHE_LINE_SIZE) + offset;
            at         = at + 1 == NUM_FRAMES ? 0 : at + 1;
            return p;
        };
        auto note = [&](const void* payload) {
            offset = reinterpret_cast<uintptr_t>(payload) % RTE_CACHE_LINE_SIZE;
        };
        const uint64_t slice = seconds_to_cycles(COPY_SLICE_S);
        const unsigned turns = std::max(1u, static_cast<unsigned>(opt.seconds / (sides * COPY_SLICE_S)));
        for (unsigned k = 0; k < sides * turns; ++k) {
            const unsigned s = k % sides; // the transport first: the limit then knows the offset
            if (recv && s == transport)
                end.dev->source_to.store(to);
            const size_t off     = s == limit_array ? offset : earlier;
            const uint64_t t0    = rte_rdtsc();
            const uint64_t t_end = t0 + slice;
            uint64_t n           = 0;
            while (rte_rdtsc() < t_end) {
                frame_buff* batch[BURST];
                if (s != transport) {
                    for (unsigned i = 0; i < BURST; ++i) {
                        uint8_t* f = s == limit ? pool_frame() : frame(off);
                        if (recv)
                            std::memcpy(own.next(), f, WIRE_PAYLOAD);
                        else
                            std::memcpy(f, own.next(), WIRE_PAYLOAD);
                    }
                    n += BURST;
                } else if (recv) {
                    const size_t got = rx->get_recv_buffs(batch, BURST, 100);
                    for (size_t i = 0; i < got; ++i) {
                        std::memcpy(
                            own.next(), batch[i]->data(), std::min(batch[i]->packet_size(), WIRE_PAYLOAD));
                        seen.add(
                            read_seq(static_cast<const uint8_t*>(batch[i]->data()), batch[i]->packet_size()));
                    }
                    if (got != 0)
                        note(batch[0]->data());
                    rx->release_recv_buffs(batch, got);
                    n += got;
                } else {
                    const size_t got = tx->get_send_buffs(batch, BURST, 100);
                    for (size_t i = 0; i < got; ++i) {
                        std::memcpy(batch[i]->data(), own.next(), WIRE_PAYLOAD);
                        write_seq(static_cast<uint8_t*>(batch[i]->data()), seq++);
                        batch[i]->set_packet_size(WIRE_PAYLOAD);
                    }
                    if (got != 0)
                        note(batch[0]->data());
                    tx->release_send_buffs(batch, got);
                    n += got;
                }
            }
            cycles[s] += rte_rdtsc() - t0;
            copies[s] += n;
            if (recv && s == transport)
                end.dev->source_to.store(0);
        }
        // What is left in the client goes back uncounted.
        if (recv) {
            frame_buff* batch[BURST];
            while (const size_t got = rx->get_recv_buffs(batch, BURST, DRAIN_MS))
                rx->release_recv_buffs(batch, got);
        }
    });
    user.join();
    rte_pktmbuf_free_bulk(bufs.data(), NUM_FRAMES);
    rx.reset();
    tx.reset();
    const std::string dir = recv ? "recv" : "send";
    const double hz       = static_cast<double>(rte_get_tsc_hz());
    auto rate             = [&](side s) {
        return cycles[s] ? static_cast<double>(copies[s]) * hz / static_cast<double>(cycles[s]) : 0;
    };
    print_result("wire_" + dir + "_copy_alt_fps", rate(transport));
    print_result("memcpy_" + dir + "_alt_fps", rate(limit));
    print_result("memcpy_" + dir + "_alt_array_fps", rate(limit_array));
    print_result("memcpy_" + dir + "_alt_earlier_fps", rate(limit_earlier));
    print_result("memcpy_earlier_line_offset", static_cast<double>(earlier));
    print_result("wire_" + dir + "_payload_line_offset", static_cast<double>(offset));
}

/***********************************************************************
 * The reference: two threads, bulk ring operations
 **********************************************************************/

// The two SP/SC rings between the user thread and the worker; whatever is
// left on them is freed with them.
struct rings
{
    struct rte_ring* to_worker = nullptr; // user -> worker
    struct rte_ring* to_user   = nullptr; // worker -> user

    // slots: a power of two above the user's frames.
    explicit rings(const std::string& name, unsigned slots = REF_RING)
    {
        const unsigned flags = RING_F_SP_ENQ | RING_F_SC_DEQ;
        // Room for every buffer in circulation on the way back, so the user
        // never waits for the worker to make room.
        to_worker = rte_ring_create((name + "_w").c_str(), 2 * slots, SOCKET_ID_ANY, flags);
        to_user   = rte_ring_create((name + "_u").c_str(), slots, SOCKET_ID_ANY, flags);
        if (to_worker == nullptr || to_user == nullptr) {
            rte_ring_free(to_worker);
            rte_ring_free(to_user);
            throw std::runtime_error("rte_ring_create failed");
        }
    }
    ~rings()
    {
        for (struct rte_ring* r : {to_worker, to_user}) {
            struct rte_mbuf* m[BURST];
            unsigned n;
            while ((n = rte_ring_dequeue_burst(r, reinterpret_cast<void**>(m), BURST, nullptr)) > 0)
                rte_pktmbuf_free_bulk(m, n);
            rte_ring_free(r);
        }
    }
    rings(const rings&)            = delete;
    rings& operator=(const rings&) = delete;
};

// Puts n pointers on a ring this thread alone produces to; waits for room
// (the consumer runs on another CPU and always makes progress).
void enqueue_all(struct rte_ring* r, void* const* objs, unsigned n)
{
    unsigned done = 0;
    while (done < n) {
        done += rte_ring_sp_enqueue_burst(r, objs + done, n - done, nullptr);
        if (done < n)
            rte_pause();
    }
}

// The reference's frame record, as the transport's: 40 bytes in front of
// the packet data (the start of the headroom), written by the worker.
struct ref_record
{
    void* data;
    size_t size;
    ref_record* next;
    ref_record* prev;
    struct rte_mbuf* mbuf;
};
static_assert(sizeof(ref_record) == 40, "the transport's record is 40 bytes");

// Packet start of the reference's send buffers: the transport's, so that
// the user's payload and the worker's headers are on lines of their own.
constexpr uint16_t SEND_DATA_OFF = transport::dpdk::TX_DATA_OFF;

ref_record* record_of(struct rte_mbuf* m)
{
    return static_cast<ref_record*>(m->buf_addr);
}

// The flow table key: the port's address and the UDP port, as the
// transport's receive table has them.
struct ref_flow_key
{
    uint32_t ipv4;
    uint16_t udp_port;
    uint16_t pad;
};

// How the reference receives: its bare loop (the port's address and UDP
// port compared, nothing else), the transport's work in its best shape, or
// that work as this benchmark did it before (information: the thinner
// classification, the whole record written every frame, rte_jhash).
enum class ref_shape { bare, same_work, earlier };

struct ref_job
{
    raw_port* port = nullptr;
    rings* r       = nullptr;
    uint8_t header[HDRS];
    std::atomic<bool> stop{false};
    // Send: the same work as the transport (a record per frame, a callback
    // per frame, the client's frames in use counted), else the bare loop.
    bool same_work  = false;
    ref_shape shape = ref_shape::bare;
    // Receive, same_work: the transport's classifier with the port's
    // addresses and its receive table (rte_hash with its default hash);
    // earlier: an rte_jhash table.
    transport::dpdk::rx_port_addr addr;
    transport::dpdk::flow_table* table = nullptr;
    struct rte_hash* flows             = nullptr;
    std::function<bool(ref_record*)> callback;
    uint64_t in_use = 0;
    uint64_t limit  = NUM_FRAMES;
    // Written by the worker; read once it has stopped.
    uint64_t ring_full  = 0;
    uint64_t other      = 0;
    uint64_t tx_dropped = 0;
    uint64_t no_buffer  = 0;
};

// Stores value only where it differs, as the transport's receive record: a
// store that changes nothing would still take the line from the user's CPU.
template <typename T>
void store_changed(T& field, T value)
{
    if (field != value)
        field = value;
}

// The record of a received frame as the transport writes it: in full on a
// buffer's first arrival, then only the fields that changed.
void set_recv_record(struct rte_mbuf* m, size_t size)
{
    ref_record* rec = record_of(m);
    void* data      = rte_pktmbuf_mtod_offset(m, uint8_t*, HDRS);
    if (rec->mbuf != m) {
        *rec = ref_record{data, size, nullptr, nullptr, m};
        return;
    }
    store_changed(rec->data, data);
    store_changed(rec->size, size);
    store_changed(rec->next, static_cast<ref_record*>(nullptr));
    store_changed(rec->prev, static_cast<ref_record*>(nullptr));
}

// The reference's verdict on a received frame: true when it goes to the
// user (its record written and the receive callback asked, for the shapes
// that do the transport's work).
bool ref_accept(ref_job& job, struct rte_mbuf* m, uint16_t udp_to)
{
    if (job.shape == ref_shape::same_work) {
        const transport::dpdk::rx_verdict v = transport::dpdk::rx_classify(m, job.addr, false);
        if (v.kind != transport::dpdk::rx_kind::udp)
            return false;
        const transport::dpdk::flow_client_list* clients = job.table->find(v.key);
        if (clients == nullptr || clients->empty())
            return false;
        set_recv_record(m, v.payload_len);
        return job.callback(record_of(m));
    }
    if (rte_pktmbuf_data_len(m) < HDRS)
        return false;
    const auto* eth = rte_pktmbuf_mtod(m, const rte_ether_hdr*);
    const auto* ip  = reinterpret_cast<const rte_ipv4_hdr*>(eth + 1);
    const auto* udp = reinterpret_cast<const rte_udp_hdr*>(ip + 1);
    if (eth->ether_type != rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4) || ip->dst_addr != job.port->ipv4
        || ip->next_proto_id != IPPROTO_UDP || udp->dst_port != udp_to)
        return false;
    if (job.shape == ref_shape::bare)
        return true;
    const size_t ip_len  = rte_be_to_cpu_16(ip->total_length);
    const size_t udp_len = rte_be_to_cpu_16(udp->dgram_len);
    if (ip_len + sizeof(rte_ether_hdr) > rte_pktmbuf_data_len(m) || udp_len + 20 != ip_len || udp_len <= 8)
        return false;
    const ref_flow_key key{ip->dst_addr, udp->dst_port, 0};
    void* flow = nullptr;
    if (rte_hash_lookup_data(job.flows, &key, &flow) < 0)
        return false;
    ref_record* rec = record_of(m);
    rec->data       = rte_pktmbuf_mtod_offset(m, uint8_t*, HDRS);
    rec->size       = udp_len - 8;
    rec->next = rec->prev = nullptr;
    rec->mbuf             = m;
    return job.callback(rec);
}

// The worker's side of sending: a batch from the user's ring, headers
// written, one tx_prepare and tx_burst for the batch, replacements
// allocated in bulk and handed back in one operation. Then one receive
// burst, in which the device sinks the batch.
int ref_send_worker(void* arg)
{
    auto* job           = static_cast<ref_job*>(arg);
    const uint16_t port = job->port->id;
    struct rte_mbuf* bufs[BURST];
    struct rte_mbuf* fresh[BURST];
    while (!job->stop.load(std::memory_order_relaxed)) {
        unsigned n =
            rte_ring_sc_dequeue_burst(job->r->to_worker, reinterpret_cast<void**>(bufs), BURST, nullptr);
        if (n > 0 && job->same_work) {
            // The frame's size from its record, checked, and the send
            // callback asked for each frame.
            unsigned kept = 0;
            for (unsigned i = 0; i < n; ++i) {
                ref_record* rec = record_of(bufs[i]);
                if (rec->size == 0 || rec->size > WIRE_PAYLOAD || !job->callback(rec)) {
                    rte_pktmbuf_free(bufs[i]);
                    ++job->tx_dropped;
                    continue;
                }
                bufs[i]->data_len = bufs[i]->pkt_len = static_cast<uint32_t>(HDRS + rec->size);
                bufs[kept++]                         = bufs[i];
            }
            job->in_use -= n - kept;
            n = kept;
        }
        if (n > 0) {
            for (unsigned i = 0; i < n; ++i) {
                struct rte_mbuf* m = bufs[i];
                std::memcpy(rte_pktmbuf_mtod(m, uint8_t*), job->header, HDRS);
                m->ol_flags = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM;
                m->l2_len   = sizeof(rte_ether_hdr);
                m->l3_len   = sizeof(rte_ipv4_hdr);
            }
            const uint16_t ready = rte_eth_tx_prepare(port, 0, bufs, static_cast<uint16_t>(n));
            uint16_t sent        = rte_eth_tx_burst(port, 0, bufs, ready);
            if (sent < ready) // the ring port is drained every pass: one more try
                sent = static_cast<uint16_t>(sent + rte_eth_tx_burst(port, 0, bufs + sent, ready - sent));
            if (sent < n) {
                rte_pktmbuf_free_bulk(bufs + sent, n - sent);
                job->tx_dropped += n - sent;
            }
            if (rte_pktmbuf_alloc_bulk(job->port->pool, fresh, n) == 0) {
                for (unsigned i = 0; i < n; ++i)
                    fresh[i]->data_off = SEND_DATA_OFF;
                if (job->same_work) {
                    for (unsigned i = 0; i < n; ++i) {
                        ref_record* rec = record_of(fresh[i]);
                        rec->data       = rte_pktmbuf_mtod_offset(fresh[i], uint8_t*, HDRS);
                        rec->size       = 0;
                        rec->next = rec->prev = nullptr;
                        rec->mbuf             = fresh[i];
                    }
                }
                enqueue_all(job->r->to_user, reinterpret_cast<void* const*>(fresh), n);
            } else {
                job->no_buffer += n;
                job->in_use -= n;
            }
        }
        struct rte_mbuf* rx[BURST];
        const uint16_t back = rte_eth_rx_burst(port, 0, rx, BURST);
        if (back > 0)
            rte_pktmbuf_free_bulk(rx, back);
    }
    return 0;
}

// The worker's side of receiving: one burst from the wire, each frame
// checked as being for the user's port, the good ones handed over in one
// operation (what does not fit is dropped and counted), and the user's
// released frames taken back in one operation and freed in bulk.
int ref_recv_worker(void* arg)
{
    auto* job             = static_cast<ref_job*>(arg);
    const uint16_t port   = job->port->id;
    const uint16_t udp_to = rte_cpu_to_be_16(RAW_UDP_PORT);
    struct rte_mbuf* bufs[BURST];
    struct rte_mbuf* good[BURST];
    struct rte_mbuf* bad[BURST];
    struct rte_mbuf* back[2 * BURST];
    while (!job->stop.load(std::memory_order_relaxed)) {
        const uint16_t n = rte_eth_rx_burst(port, 0, bufs, BURST);
        unsigned ngood = 0, nbad = 0;
        for (uint16_t i = 0; i < n; ++i) {
            struct rte_mbuf* m = bufs[i];
            const bool ok      = ref_accept(*job, m, udp_to);
            // The client's frame count: no more than its frames in its custody.
            if (ok && job->shape != ref_shape::bare && job->in_use + ngood >= job->limit) {
                ++job->ring_full;
                bad[nbad++] = m;
                continue;
            }
            (ok ? good[ngood++] : bad[nbad++]) = m;
        }
        if (ngood > 0) {
            const unsigned in = rte_ring_sp_enqueue_burst(
                job->r->to_user, reinterpret_cast<void* const*>(good), ngood, nullptr);
            if (in < ngood) {
                rte_pktmbuf_free_bulk(good + in, ngood - in);
                job->ring_full += ngood - in;
            }
            job->in_use += in;
        }
        if (nbad > 0) {
            rte_pktmbuf_free_bulk(bad, nbad);
            job->other += nbad;
        }
        const unsigned released =
            rte_ring_sc_dequeue_burst(job->r->to_worker, reinterpret_cast<void**>(back), 2 * BURST, nullptr);
        if (released > 0) {
            // The flow-control callback for each released frame.
            if (job->shape != ref_shape::bare) {
                for (unsigned i = 0; i < released; ++i)
                    job->callback(record_of(back[i]));
            }
            rte_pktmbuf_free_bulk(back, released);
            job->in_use -= released;
        }
    }
    return 0;
}

void launch(lcore_function_t* f, void* arg, unsigned lcore)
{
    if (rte_eal_remote_launch(f, arg, lcore) != 0)
        throw std::runtime_error("worker lcore busy");
}

// The reference's worker between runs: it polls the idle wire as in its
// runs, so that the in-phase round trip goes through the same receive bursts.
int ref_idle_worker(void* arg)
{
    auto* job = static_cast<ref_job*>(arg);
    struct rte_mbuf* rx[BURST];
    while (!job->stop.load(std::memory_order_relaxed)) {
        const uint16_t n = rte_eth_rx_burst(job->port->id, 0, rx, BURST);
        if (n > 0)
            rte_pktmbuf_free_bulk(rx, n);
    }
    return 0;
}

double reference_round_trip(raw_port& port, unsigned lcore, const wire_end& end, const wire_options& opt)
{
    ref_job job;
    job.port = &port;
    launch(ref_idle_worker, &job, lcore);
    const double ns = worker_round_trip(end, user_cpu(opt));
    job.stop        = true;
    rte_eal_wait_lcore(lcore);
    return ns;
}

// A callback the compiler cannot see through, as the clients' are.
std::function<bool(ref_record*)> counting_callback(uint64_t* calls)
{
    return [calls](ref_record* rec) {
        ++*calls;
        return rec != nullptr;
    };
}

void reference_send(raw_port& port,
    unsigned lcore,
    const wire_end& end,
    const wire_options& opt,
    const uint8_t* header,
    bool same_work,
    const std::string& prefix)
{
    rings r("ref_send");
    ref_job job;
    job.port = &port;
    job.r    = &r;
    std::memcpy(job.header, header, HDRS);
    uint64_t calls = 0;
    job.same_work  = same_work;
    job.callback   = counting_callback(&calls);
    job.in_use     = NUM_FRAMES;
    // The user's working set, as a send client's.
    struct rte_mbuf* set[NUM_FRAMES];
    if (rte_pktmbuf_alloc_bulk(port.pool, set, NUM_FRAMES) != 0)
        throw std::runtime_error("no buffers for the reference's working set");
    for (struct rte_mbuf* m : set) {
        m->data_off     = SEND_DATA_OFF;
        ref_record* rec = record_of(m);
        rec->data       = rte_pktmbuf_mtod_offset(m, uint8_t*, HDRS);
        rec->size       = 0;
        rec->next = rec->prev = nullptr;
        rec->mbuf             = m;
    }
    enqueue_all(r.to_user, reinterpret_cast<void* const*>(set), NUM_FRAMES);
    launch(ref_send_worker, &job, lcore);
    uint64_t window = 0;
    std::unique_ptr<wire_window> w;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        struct rte_mbuf* bufs[BURST];
        uint64_t seq = 0;
        w.reset(new wire_window(end));
        const uint64_t t0      = rte_rdtsc();
        const uint64_t end_tsc = t0 + seconds_to_cycles(opt.seconds);
        while (rte_rdtsc() < end_tsc) {
            const unsigned n =
                rte_ring_sc_dequeue_burst(r.to_user, reinterpret_cast<void**>(bufs), BURST, nullptr);
            for (unsigned i = 0; i < n; ++i) {
                struct rte_mbuf* m = bufs[i];
                if (same_work) {
                    // As a client's user: through the frame's record.
                    ref_record* rec = record_of(m);
                    write_seq(static_cast<uint8_t*>(rec->data), seq++);
                    rec->size = WIRE_PAYLOAD;
                } else {
                    write_seq(rte_pktmbuf_mtod_offset(m, uint8_t*, HDRS), seq++);
                    m->data_len = m->pkt_len = static_cast<uint32_t>(HDRS + WIRE_PAYLOAD);
                }
            }
            if (n > 0)
                enqueue_all(r.to_worker, reinterpret_cast<void* const*>(bufs), n);
            else
                rte_pause();
        }
        window = rte_rdtsc() - t0;
    });
    user.join();
    job.stop = true;
    rte_eal_wait_lcore(lcore);
    print_send(prefix, *w, window);
    print_result(prefix + "_tx_dropped", static_cast<double>(job.tx_dropped));
}

// frames: the user's (the limit of frames in its custody).
double reference_recv(raw_port& port,
    unsigned lcore,
    const wire_end& end,
    const wire_options& opt,
    const std::string& prefix,
    uint64_t rate_fps,
    latency_samples* latency = nullptr,
    ref_shape shape          = ref_shape::same_work,
    size_t frames            = NUM_FRAMES)
{
    const bool same_work = shape != ref_shape::bare;
    unsigned slots       = REF_RING;
    while (slots < frames + 1)
        slots *= 2;
    rings r("ref_recv", slots);
    ref_job job;
    job.port  = &port;
    job.r     = &r;
    job.limit = frames;
    stall_probe probe(frames, rate_fps, end.meter);
    uint64_t calls   = 0;
    job.shape        = shape;
    job.callback     = counting_callback(&calls);
    job.addr.ipv4    = port.ipv4;
    job.addr.netmask = rte_cpu_to_be_32(0xffffff00); // the wire's /24
    job.addr.mac     = port.mac;
    // The receive table: one flow, the user's.
    const std::string table = "ref_flows_" + prefix;
    transport::dpdk::flow_table transport_table;
    const transport::dpdk::flow_key tkey =
        transport::dpdk::make_flow_key(port.ipv4, rte_cpu_to_be_16(RAW_UDP_PORT));
    if (transport_table.create(table.c_str(), 64) != 0 || transport_table.open(tkey) != 0)
        throw std::runtime_error("no flow table for the reference");
    transport_table.find(tkey)->push_back(nullptr); // the flow's one client
    job.table = &transport_table;
    struct rte_hash_parameters hp;
    std::memset(&hp, 0, sizeof(hp));
    const std::string earlier = "ref_jflows_" + prefix;
    hp.name                   = earlier.c_str();
    hp.entries                = 64;
    hp.key_len                = sizeof(ref_flow_key);
    hp.hash_func              = rte_jhash;
    hp.socket_id              = static_cast<int>(rte_socket_id());
    job.flows                 = rte_hash_create(&hp);
    if (job.flows == nullptr)
        throw std::runtime_error("no flow table for the reference");
    const ref_flow_key key{port.ipv4, rte_cpu_to_be_16(RAW_UDP_PORT), 0};
    rte_hash_add_key_data(job.flows, &key, &job);
    end.dev->source_rate_fps.store(rate_fps);
    launch(ref_recv_worker, &job, lcore);
    seq_count seen;
    uint64_t window = 0;
    std::unique_ptr<wire_window> w;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        struct rte_mbuf* bufs[BURST];
        auto take = [&] {
            const unsigned n =
                rte_ring_sc_dequeue_burst(r.to_user, reinterpret_cast<void**>(bufs), BURST, nullptr);
            for (unsigned i = 0; i < n; ++i) {
                // As a client's user: through the frame's record.
                const uint8_t* data = same_work ? static_cast<const uint8_t*>(record_of(bufs[i])->data)
                                                : rte_pktmbuf_mtod_offset(bufs[i], const uint8_t*, HDRS);
                if (latency != nullptr)
                    latency->add(data);
                seen.add(read_seq(data, same_work ? record_of(bufs[i])->size : SEQ_BYTES));
            }
            if (n > 0)
                enqueue_all(r.to_worker, reinterpret_cast<void* const*>(bufs), n);
            else
                rte_pause();
            return n;
        };
        w.reset(new wire_window(end));
        const uint64_t t0      = rte_rdtsc();
        const uint64_t end_tsc = t0 + seconds_to_cycles(opt.seconds);
        end.dev->source_to.store(rte_cpu_to_be_16(RAW_UDP_PORT));
        probe.start();
        for (uint64_t now = t0; now < end_tsc; now = rte_rdtsc()) {
            probe.tick(now);
            take();
        }
        end.dev->source_to.store(0);
        window = rte_rdtsc() - t0;
        probe.stop();
        const uint64_t quiet = seconds_to_cycles(DRAIN_MS / 1000.0);
        uint64_t last        = rte_rdtsc();
        while (rte_rdtsc() - last < quiet) {
            if (take() > 0)
                last = rte_rdtsc();
        }
    });
    user.join();
    job.stop = true;
    rte_eal_wait_lcore(lcore);
    end.dev->source_rate_fps.store(0);
    print_recv(prefix, *w, seen, job.ring_full, window);
    rte_hash_free(job.flows);
    probe.print(prefix);
    if (latency != nullptr)
        latency->print(prefix);
    const double secs = static_cast<double>(window) / static_cast<double>(rte_get_tsc_hz());
    return secs > 0 ? static_cast<double>(seen.received) / secs : 0;
}

/***********************************************************************
 * One-core loops (information)
 **********************************************************************/

struct raw_job
{
    raw_port* port        = nullptr;
    double seconds        = 0;
    const uint8_t* header = nullptr;
    uint64_t frames       = 0;
    uint64_t seq_sum      = 0; // of the received sequence numbers, read as a client would
};

// Bursts of 16 frames to the device, each burst then taken off the wire by
// a receive burst (where the device sinks them).
int raw_tx_loop(void* arg)
{
    auto* job          = static_cast<raw_job*>(arg);
    const uint64_t end = rte_rdtsc() + seconds_to_cycles(job->seconds);
    struct rte_mbuf* bufs[BURST];
    uint64_t seq = 0;
    while (rte_rdtsc() < end) {
        if (rte_pktmbuf_alloc_bulk(job->port->pool, bufs, BURST) == 0) {
            for (uint16_t i = 0; i < BURST; ++i) {
                struct rte_mbuf* m = bufs[i];
                uint8_t* data      = rte_pktmbuf_mtod(m, uint8_t*);
                std::memcpy(data, job->header, HDRS);
                write_seq(data + HDRS, seq++);
                m->data_len = m->pkt_len = static_cast<uint32_t>(HDRS + WIRE_PAYLOAD);
                m->ol_flags              = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM;
                m->l2_len                = sizeof(rte_ether_hdr);
                m->l3_len                = sizeof(rte_ipv4_hdr);
            }
            const uint16_t sent = rte_eth_tx_burst(job->port->id, 0, bufs, BURST);
            if (sent < BURST)
                rte_pktmbuf_free_bulk(bufs + sent, BURST - sent);
        }
        struct rte_mbuf* rx[BURST];
        const uint16_t n = rte_eth_rx_burst(job->port->id, 0, rx, BURST);
        if (n > 0)
            rte_pktmbuf_free_bulk(rx, n);
    }
    return 0;
}

// Receive bursts filled by the device's source, each frame's sequence
// number read as a client would, counted and freed.
int raw_rx_loop(void* arg)
{
    auto* job          = static_cast<raw_job*>(arg);
    const uint64_t end = rte_rdtsc() + seconds_to_cycles(job->seconds);
    struct rte_mbuf* rx[BURST];
    uint64_t frames = 0, sum = 0;
    while (rte_rdtsc() < end) {
        const uint16_t n = rte_eth_rx_burst(job->port->id, 0, rx, BURST);
        for (uint16_t i = 0; i < n; ++i)
            sum += read_seq(rte_pktmbuf_mtod_offset(rx[i], const uint8_t*, HDRS), SEQ_BYTES);
        if (n > 0)
            rte_pktmbuf_free_bulk(rx, n);
        frames += n;
    }
    job->frames  = frames;
    job->seq_sum = sum;
    return 0;
}

void raw_loops(
    raw_port& port, unsigned lcore, const wire_end& end, const wire_options& opt, const uint8_t* header)
{
    raw_job job;
    job.port    = &port;
    job.seconds = opt.seconds * RAW_SHARE;
    job.header  = header;
    if (opt.send) {
        const uint64_t sunk0 = end.dev->sunk.load();
        const uint64_t t0    = rte_rdtsc();
        launch(raw_tx_loop, &job, lcore);
        rte_eal_wait_lcore(lcore);
        const double secs = cycles_to_ns(rte_rdtsc() - t0) / 1e9;
        print_result("raw_wire_send_fps", static_cast<double>(end.dev->sunk.load() - sunk0) / secs);
    }
    if (opt.recv) {
        end.dev->source_to.store(rte_cpu_to_be_16(RAW_UDP_PORT));
        const uint64_t t0 = rte_rdtsc();
        launch(raw_rx_loop, &job, lcore);
        rte_eal_wait_lcore(lcore);
        const double secs = cycles_to_ns(rte_rdtsc() - t0) / 1e9;
        end.dev->source_to.store(0);
        print_result("raw_wire_recv_fps", static_cast<double>(job.frames) / secs);
    }
}

unsigned worker_lcore()
{
    const unsigned lcore = rte_get_next_lcore(-1, 1, 0);
    if (lcore >= RTE_MAX_LCORE)
        throw std::runtime_error("no worker lcore configured");
    return lcore;
}

// Ethernet, IPv4 (checksum by the port) and UDP headers from the port to
// the device, as the link writes them.
void write_header(uint8_t* header, const raw_port& port, const sim_device& dev)
{
    auto* eth = reinterpret_cast<rte_ether_hdr*>(header);
    auto* ip  = reinterpret_cast<rte_ipv4_hdr*>(eth + 1);
    auto* udp = reinterpret_cast<rte_udp_hdr*>(ip + 1);
    std::memset(header, 0, HDRS);
    eth->dst_addr       = dev.mac;
    eth->src_addr       = port.mac;
    eth->ether_type     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    ip->version_ihl     = RTE_IPV4_VHL_DEF;
    ip->total_length    = rte_cpu_to_be_16(static_cast<uint16_t>(WIRE_PAYLOAD + 28));
    ip->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG);
    ip->time_to_live    = 64;
    ip->next_proto_id   = IPPROTO_UDP;
    ip->src_addr        = port.ipv4;
    ip->dst_addr        = dev.ipv4;
    udp->src_port       = rte_cpu_to_be_16(RAW_UDP_PORT);
    udp->dst_port       = dev.udp_port;
    udp->dgram_len      = rte_cpu_to_be_16(static_cast<uint16_t>(WIRE_PAYLOAD + 8));
}

// Slices of the alternating flows runs: short against the seconds in which
// the cross-core round trip keeps one mode, long against a switch's
// leftovers (a set's staged or queued frames, counted in the next slice).
constexpr double FLOW_SLICE_SECONDS = 0.1;
// Flow counts from this one up also run in alternating slices with one flow.
constexpr unsigned ALTERNATING_FLOWS = 16;

// One flow and `flows` flows, set up together and driven in alternating
// slices of FLOW_SLICE_SECONDS for opt.seconds each, so that both rates see
// the same moments of the machine: "<prefix>_alt1_of<N>_fps",
// "<prefix>_alt<N>_of<N>_fps" and "<prefix>_alt_of<N>_slices". Send: the
// user fills the active set's clients
// (the device sinks); receive: the source floods the active set's flows.
// one_client (receive): the flows share one client ("wire_recv_one_...").
void flows_alternating(dpdk_io_service& io_srv,
    const wire_end& end,
    const wire_options& opt,
    unsigned flows,
    bool recv,
    bool one_client = false)
{
    const std::string prefix = recv ? (one_client ? "wire_recv_one" : "wire_recv") : "wire_send";
    flow_links one(io_srv, 1, recv, NUM_FRAMES);
    flow_links many(io_srv, flows, recv, one_client ? one_client_frames(flows) : frames_per_flow(flows));
    struct flow_set
    {
        flow_links* fl;
        unsigned flows;
        std::vector<send_io_if::sptr> senders;
        std::vector<recv_io_if::sptr> receivers;
        uint64_t frames = 0, cycles = 0;
    } sets[2] = {{&one, 1, {}, {}}, {&many, flows, {}, {}}};
    for (flow_set& set : sets) {
        if (recv) {
            const bool shared = one_client && set.flows > 1;
            set.receivers     = recv_clients(
                    io_srv, *set.fl, shared ? one_client_frames(set.flows) : frames_per_flow(set.flows), shared);
            continue;
        }
        for (auto& link : set.fl->links)
            set.senders.push_back(make_plain_send_client(io_srv, link, frames_per_flow(set.flows)));
    }
    unsigned slices = 0;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        uint64_t seq        = 0;
        const uint64_t cyc  = seconds_to_cycles(FLOW_SLICE_SECONDS);
        const unsigned each = std::max(1u, static_cast<unsigned>(opt.seconds / FLOW_SLICE_SECONDS + 0.5));
        for (unsigned k = 0; k < 2 * each; ++k) {
            flow_set& set = sets[k % 2];
            if (recv) {
                end.dev->source_to.store(0);
                end.dev->source_flows.store(static_cast<uint16_t>(set.flows));
                end.dev->source_to.store(set.fl->links.front()->get_local_port());
            }
            const uint64_t sunk0 = end.dev->sunk.load();
            uint64_t taken       = 0;
            const uint64_t t0    = rte_rdtsc();
            const uint64_t t1    = t0 + cyc;
            while (rte_rdtsc() < t1) {
                frame_buff* batch[BURST];
                if (recv) {
                    for (auto& client : set.receivers) {
                        const size_t n = client->get_recv_buffs(batch, BURST, 0);
                        taken += n;
                        client->release_recv_buffs(batch, n);
                    }
                } else {
                    for (auto& client : set.senders) {
                        const size_t n = client->get_send_buffs(batch, BURST, 0);
                        for (size_t i = 0; i < n; ++i) {
                            write_seq(static_cast<uint8_t*>(batch[i]->data()), seq++);
                            batch[i]->set_packet_size(WIRE_PAYLOAD);
                        }
                        client->release_send_buffs(batch, n);
                    }
                }
            }
            set.cycles += rte_rdtsc() - t0;
            set.frames += recv ? taken : end.dev->sunk.load() - sunk0;
            ++slices;
        }
        end.dev->source_to.store(0);
        end.dev->source_flows.store(1);
        // What is left in the receive rings goes back before the clients go.
        std::this_thread::sleep_for(std::chrono::milliseconds(DRAIN_MS));
        for (flow_set& set : sets) {
            for (auto& client : set.receivers) {
                frame_buff* batch[BURST];
                while (size_t n = client->get_recv_buffs(batch, BURST, 0))
                    client->release_recv_buffs(batch, n);
            }
        }
    });
    user.join();
    for (flow_set& set : sets) {
        set.senders.clear();
        set.receivers.clear();
        const double secs = cycles_to_ns(set.cycles) / 1e9;
        print_result(prefix + "_alt" + std::to_string(set.flows) + "_of" + std::to_string(flows) + "_fps",
            secs > 0 ? static_cast<double>(set.frames) / secs : 0);
    }
    print_result(prefix + "_alt_of" + std::to_string(flows) + "_slices", static_cast<double>(slices));
}

} // namespace

// Both directions at once on the one worker: a user thread sending on one
// CPU, another receiving (flooded) on a second. Needs two CPUs besides the
// worker's; says so and skips otherwise.
void transport_both(dpdk_io_service& io_srv, const wire_end& end, const wire_options& opt)
{
    if (opt.cpus.size() < 2 || opt.cpus[0] == opt.cpus[1]) {
        std::fprintf(stderr,
            "bench_wire: both directions at once need two user CPUs besides the worker's; "
            "skipped\n");
        print_result("wire_both_skipped", 1);
        return;
    }
    wire_options sender = opt, receiver = opt;
    receiver.cpus.erase(receiver.cpus.begin());
    std::thread in([&] { transport_recv(io_srv, end, receiver, "wire_both_recv", 0); });
    transport_send(io_srv, end, sender, 1, false, "wire_both_send");
    in.join();
}

int run_wire_transport(const wire_options& opt)
{
    auto ctx = dpdk::dpdk_ctx::get();
    ctx->init(ixo::device_addr_t("use_dpdk=1"));
    dpdk::dpdk_port* port = ctx->get_port(WIRE_PORT_ID);
    if (port == nullptr)
        throw std::runtime_error("no port 0: is the wire configured?");
    const wire_end end = install_device(WIRE_PORT_ID, port->mac_addr(), port->ipv4_addr(), port->rx_pool());
    print_result("wire_mtu", static_cast<double>(port->mtu()));
    {
        std::shared_ptr<dpdk_io_service> io_srv = ctx->get_io_service(WIRE_PORT_ID);
        // The round trip's mode on these CPUs right before and after the
        // main runs, through the worker as it polls.
        print_result("rtt_in_transport_before_ns", worker_round_trip(end, user_cpu(opt)));
        if (opt.send)
            transport_send(*io_srv, end, opt);
        if (!opt.recv)
            print_result("rtt_in_transport_after_ns", worker_round_trip(end, user_cpu(opt)));
        if (opt.recv) {
            const std::string recv = run_prefix("wire_recv", 1, opt.burst_calls);
            const double flood     = transport_recv(*io_srv, end, opt, recv, 0);
            print_result("rtt_in_transport_after_ns", worker_round_trip(end, user_cpu(opt)));
            transport_recv(*io_srv, end, opt, recv + "_paced", static_cast<uint64_t>(opt.paced_fps));
            for (const double load : LATENCY_LOADS) {
                latency_samples lat;
                transport_recv(*io_srv, end, opt, recv + "_lat" + load_name(load),
                    static_cast<uint64_t>(load * flood), 1, false, &lat);
            }
            // The paced run and the 90% run again with a client deep enough
            // to ride out the machine's stalls of the user thread.
            const size_t pool = port->rx_pool()->size;
            transport_recv(*io_srv, end, opt, recv + "_paced_deep", static_cast<uint64_t>(opt.paced_fps), 1,
                false, nullptr, false, deep_frames(opt.paced_fps, pool));
            {
                latency_samples lat;
                transport_recv(*io_srv, end, opt, recv + "_lat90_deep", static_cast<uint64_t>(0.9 * flood), 1,
                    false, &lat, false, deep_frames(0.9 * flood, pool));
            }
            // The same with a user that polls instead of sleeping, as the
            // reference's user does: what is left is the transport's own.
            for (const double load : {0.5, 0.9}) {
                latency_samples lat;
                transport_recv(*io_srv, end, opt, recv + "_poll_lat" + load_name(load),
                    static_cast<uint64_t>(load * flood), 1, false, &lat, true);
            }
            // And the deep 90% run with it: a sleeping user here loses time
            // to each wake-up besides the machine's stalls of a running one.
            {
                latency_samples lat;
                transport_recv(*io_srv, end, opt, recv + "_poll_lat90_deep",
                    static_cast<uint64_t>(0.9 * flood), 1, false, &lat, true, deep_frames(0.9 * flood, pool));
            }
        }
        if (opt.copy) {
            if (opt.send)
                beside_memcpy(opt, "send", copy_shape::into_frames,
                    [&] { transport_send(*io_srv, end, opt, 1, true); });
            if (opt.recv) {
                beside_memcpy(opt, "recv", copy_shape::out_of_frames, [&] {
                    transport_recv(
                        *io_srv, end, opt, run_prefix("wire_recv", 1, opt.burst_calls, true), 0, 1, true);
                });
            }
            // The same copies with their limit in alternating slices.
            if (opt.send)
                copy_alternating(*io_srv, end, opt, false, port->tx_pool());
            if (opt.recv)
                copy_alternating(*io_srv, end, opt, true, port->rx_pool());
            const double cold = memcpy_rate(opt, copy_shape::cold_to_cold, std::min(opt.seconds, 1.0) / 2);
            print_result("memcpy_8000_fps", cold);
            print_result("memcpy_gbps", cold * WIRE_PAYLOAD * 8 / 1e9);
        }
        if (opt.send && opt.recv)
            transport_both(*io_srv, end, opt);
        for (const unsigned flows : opt.flows) {
            if (opt.send)
                transport_send(*io_srv, end, opt, flows);
            if (opt.recv) {
                transport_recv(*io_srv, end, opt, run_prefix("wire_recv", flows, opt.burst_calls), 0, flows);
                // The same flows on one client for all their links.
                transport_recv(*io_srv, end, opt, run_prefix("wire_recv", flows, opt.burst_calls) + "_one", 0,
                    flows, false, nullptr, false, 0, true);
            }
        }
        // 16 flows and more against one, in alternating slices.
        for (const unsigned flows : opt.flows) {
            if (flows < ALTERNATING_FLOWS || !opt.burst_calls)
                continue;
            if (opt.send)
                flows_alternating(*io_srv, end, opt, flows, false);
            if (opt.recv) {
                flows_alternating(*io_srv, end, opt, flows, true);
                flows_alternating(*io_srv, end, opt, flows, true, true);
            }
        }
    }
    ctx.reset();
    return 0;
}

int run_wire_workers(const wire_options& opt)
{
    auto ctx = dpdk::dpdk_ctx::get();
    ctx->init(ixo::device_addr_t("use_dpdk=1"));
    // Port p at 192.168.(10 + p).1, its device at .2, each polled by a
    // worker of its own; one sending user per port on a CPU of its own.
    std::vector<dpdk::dpdk_port*> ports;
    while (dpdk::dpdk_port* port = ctx->get_port(static_cast<uint16_t>(ports.size())))
        ports.push_back(port);
    if (ports.empty())
        throw std::runtime_error("no ports: is the wire configured?");
    if (opt.cpus.size() < ports.size())
        throw std::runtime_error("one user CPU per port needed");
    std::vector<std::string> addrs;
    std::vector<wire_end> ends;
    std::vector<std::shared_ptr<dpdk_io_service>> services;
    for (size_t p = 0; p < ports.size(); ++p) {
        addrs.push_back("192.168." + std::to_string(10 + p) + ".2");
        ends.push_back(install_device(ports[p]->id(), ports[p]->mac_addr(), ports[p]->ipv4_addr(),
            ports[p]->rx_pool(), addrs.back().c_str()));
        services.push_back(ctx->get_io_service(ports[p]->id()));
    }
    // Slices of WORKERS_SLICE_S alternate: every user sending at once, then
    // one user alone (each port in turn), so that the one-worker reference
    // comes from the same rig, CPUs and moment as the workers together.
    const size_t n = ports.size();
    std::vector<uint64_t> together(n, 0), alone(n, 0);
    std::vector<uint64_t> alone_cycles(n, 0);
    uint64_t together_cycles = 0;
    {
        std::vector<udp_dpdk_link::sptr> links;
        std::vector<send_io_if::sptr> clients;
        for (size_t p = 0; p < n; ++p) {
            links.push_back(udp_dpdk_link::make(ports[p]->id(), addrs[p], std::to_string(WIRE_DEVICE_PORT),
                std::to_string(next_flow_port++), wire_params()));
            services[p]->attach_send_link(links.back());
            clients.push_back(make_plain_send_client(*services[p], links.back(), NUM_FRAMES));
        }
        // Bit p set: user p sends; a user whose bit is clear spins idle.
        std::atomic<uint32_t> sending{0};
        std::atomic<bool> stop{false};
        std::atomic<unsigned> ready{0};
        std::vector<std::thread> users;
        for (size_t p = 0; p < n; ++p) {
            users.emplace_back([&, p] {
                pin_thread(opt.cpus[p]);
                ready.fetch_add(1);
                uint64_t seq = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    if ((sending.load(std::memory_order_relaxed) & (1u << p)) == 0) {
                        rte_pause();
                        continue;
                    }
                    frame_buff* batch[BURST];
                    const size_t got = clients[p]->get_send_buffs(batch, BURST, 100);
                    for (size_t i = 0; i < got; ++i) {
                        write_seq(static_cast<uint8_t*>(batch[i]->data()), seq++);
                        batch[i]->set_packet_size(WIRE_PAYLOAD);
                    }
                    clients[p]->release_send_buffs(batch, got);
                }
            });
        }
        while (ready.load() < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint32_t all = (1u << n) - 1;
        // One slice, its frames per port and its TSC cycles.
        auto slice = [&](uint32_t mask, std::vector<uint64_t>& frames) {
            std::vector<uint64_t> sunk0(n);
            sending.store(mask);
            for (size_t p = 0; p < n; ++p)
                sunk0[p] = ends[p].dev->sunk.load();
            const uint64_t t0 = rte_rdtsc();
            std::this_thread::sleep_for(std::chrono::duration<double>(WORKERS_SLICE_S));
            for (size_t p = 0; p < n; ++p)
                frames[p] = ends[p].dev->sunk.load() - sunk0[p];
            return rte_rdtsc() - t0;
        };
        std::vector<uint64_t> frames(n);
        slice(all, frames); // warm-up, not counted
        const unsigned pairs = std::max(1u, static_cast<unsigned>(opt.seconds / WORKERS_SLICE_S));
        for (unsigned k = 0; k < pairs; ++k) {
            together_cycles += slice(all, frames);
            for (size_t p = 0; p < n; ++p)
                together[p] += frames[p];
            const size_t q = k % n;
            alone_cycles[q] += slice(1u << q, frames);
            alone[q] += frames[q];
        }
        sending.store(0);
        stop = true;
        for (auto& u : users)
            u.join();
        clients.clear();
        for (size_t p = 0; p < n; ++p)
            services[p]->detach_send_link(links[p]);
    }
    const std::string w = "workers" + std::to_string(n);
    const double hz     = static_cast<double>(rte_get_tsc_hz());
    double total = 0, alone_sum = 0;
    unsigned alone_ports = 0;
    for (size_t p = 0; p < n; ++p) {
        const double fps = together_cycles > 0 ? static_cast<double>(together[p]) * hz / together_cycles : 0;
        print_result(w + "_port" + std::to_string(p) + "_send_fps", fps);
        total += fps;
        if (alone_cycles[p] > 0) {
            const double a = static_cast<double>(alone[p]) * hz / static_cast<double>(alone_cycles[p]);
            print_result(w + "_port" + std::to_string(p) + "_alone_fps", a);
            alone_sum += a;
            ++alone_ports;
        }
    }
    print_result(w + "_send_fps", total);
    // The one-worker reference: a user and its worker alone, the mean over the ports.
    if (alone_ports > 0)
        print_result(w + "_alone_fps", alone_sum / alone_ports);
    services.clear();
    ctx.reset();
    return 0;
}

int run_wire_reference(const wire_options& opt)
{
    dpdk::eal_args args = dpdk::eal_args::make(ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1")));
    if (rte_eal_init(args.argc(), args.argv()) < 0)
        throw std::runtime_error("rte_eal_init failed");
    raw_port port        = setup_raw_port(WIRE_PORT_ID, 9000, RAW_MBUFS, RAW_ROOM, WIRE_PORT_ADDR);
    const wire_end end   = install_device(WIRE_PORT_ID, port.mac, port.ipv4, port.pool);
    const unsigned lcore = worker_lcore();
    uint8_t header[HDRS];
    write_header(header, port, *end.dev);
    print_result("rtt_in_reference_before_ns", reference_round_trip(port, lcore, end, opt));
    // The same work as the transport, then the bare bulk loop (information).
    if (opt.send) {
        reference_send(port, lcore, end, opt, header, true, "ref_send");
        reference_send(port, lcore, end, opt, header, false, "bare_send");
    }
    if (!opt.recv)
        print_result("rtt_in_reference_after_ns", reference_round_trip(port, lcore, end, opt));
    if (opt.recv) {
        reference_recv(port, lcore, end, opt, "bare_recv", 0, nullptr, ref_shape::bare);
        const double flood = reference_recv(port, lcore, end, opt, "ref_recv", 0);
        print_result("rtt_in_reference_after_ns", reference_round_trip(port, lcore, end, opt));
        reference_recv(port, lcore, end, opt, "ref_recv_earlier", 0, nullptr, ref_shape::earlier);
        reference_recv(port, lcore, end, opt, "ref_recv_paced", static_cast<uint64_t>(opt.paced_fps));
        for (const double load : LATENCY_LOADS) {
            latency_samples lat;
            reference_recv(port, lcore, end, opt, "ref_recv_lat" + load_name(load),
                static_cast<uint64_t>(load * flood), &lat);
        }
        // With as deep a user as the transport's deep runs (information).
        reference_recv(port, lcore, end, opt, "ref_recv_paced_deep", static_cast<uint64_t>(opt.paced_fps),
            nullptr, ref_shape::same_work, deep_frames(opt.paced_fps, port.pool->size));
        {
            latency_samples lat;
            reference_recv(port, lcore, end, opt, "ref_recv_lat90_deep", static_cast<uint64_t>(0.9 * flood),
                &lat, ref_shape::same_work, deep_frames(0.9 * flood, port.pool->size));
        }
    }
    raw_loops(port, lcore, end, opt, header);
    close_raw_port(port);
    ixo::test::end_eal();
    return 0;
}

}} // namespace ixo::bench
