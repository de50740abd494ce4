// Throughput over the virtual wire at 8000-byte payloads, per worker lcore:
// through the transport's clients, and as the same work in its best shape
// (a user thread and the worker lcore exchanging mbufs over SP/SC rings in
// bulk), on the same two CPUs. The simulated device's own work (sinking,
// sourcing) runs inside the port's receive burst on the worker; its cycles
// are counted apart, and so are the worker's idle passes, so that the
// worker's own cost per frame can be told from both.
#include "common/cpu_pin.hpp"
#include "common/kernel_udp.hpp"
#include "common/raw_port.hpp"
#include "transport/ixo-dpdk/dpdk_ctx.hpp"
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include "transport/ixo-dpdk/eal_args.hpp"
#include "transport/udp_dpdk_link.hpp"
#include "utils/prefs.hpp"
#include "plain_clients.hpp"
#include "sim_device.hpp"
#include "wire/wire_bench.hpp"
#include <ixo/device_addr.hpp>
#include <ixolib/transport/io_if.hpp>
#include <rte_byteorder.h>
#include <rte_cycles.h>
#include <rte_eal.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_pause.h>
#include <rte_ring.h>
#include <rte_udp.h>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
constexpr unsigned REF_RING   = 512;
constexpr unsigned RAW_MBUFS  = 4095;
constexpr uint16_t RAW_ROOM   = RTE_PKTMBUF_HEADROOM + 9216;
constexpr uint16_t RAW_UDP_PORT = 50001;
// A receive run's tail: the source is off, the user takes what is left
// until nothing has come for this long.
constexpr int DRAIN_MS = 50;
// The one-core loops are information only: half a run each.
constexpr double RAW_SHARE = 0.5;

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
struct pass_meter
{
    const sim_device* dev = nullptr;
    std::atomic<uint64_t> busy_cycles{0};
    uint64_t _last_tsc     = 0;
    uint64_t _last_sourced = 0;

    static uint16_t callback(uint16_t, uint16_t, struct rte_mbuf*[], uint16_t nb_pkts, uint16_t, void* arg)
    {
        auto* m                = static_cast<pass_meter*>(arg);
        const uint64_t now     = rte_rdtsc();
        const uint64_t sourced = m->dev->sourced.load(std::memory_order_relaxed);
        if (m->_last_tsc != 0 && (nb_pkts > 0 || sourced != m->_last_sourced)) {
            m->busy_cycles.store(
                m->busy_cycles.load(std::memory_order_relaxed) + (now - m->_last_tsc), std::memory_order_relaxed);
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

wire_end install_device(uint16_t port_id, const struct rte_ether_addr& port_mac, uint32_t port_ipv4,
    struct rte_mempool* pool)
{
    auto* dev = new sim_device;
    if (rte_ether_unformat_addr(WIRE_DEVICE_MAC, &dev->mac) != 0)
        throw std::runtime_error("bad device MAC");
    inet_pton(AF_INET, WIRE_DEVICE_ADDR, &dev->ipv4);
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
    {
    }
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

// A send run's figures: frames the device sank in secs.
void print_send(const std::string& prefix, const wire_window& w, uint64_t window_cycles)
{
    const uint64_t frames = w.sunk();
    const double secs     = cycles_to_ns(window_cycles) / 1e9;
    print_result(prefix + "_fps", static_cast<double>(frames) / secs);
    print_result(prefix + "_worker_ns", frames ? cycles_to_ns(w.worker_cycles()) / static_cast<double>(frames) : 0);
    print_result(prefix + "_sim_ns", frames ? cycles_to_ns(w.sim_cycles()) / static_cast<double>(frames) : 0);
}

// A receive run's figures. Every frame the device offered was either taken
// by the user, dropped for a full client ring, or lost.
void print_recv(const std::string& prefix, const wire_window& w, const seq_count& seen, uint64_t ring_full,
    uint64_t window_cycles)
{
    const uint64_t offered = w.sourced();
    const double secs      = cycles_to_ns(window_cycles) / 1e9;
    const uint64_t handled = seen.received + ring_full;
    print_result(prefix + "_fps", static_cast<double>(seen.received) / secs);
    print_result(prefix + "_sourced", static_cast<double>(offered));
    print_result(prefix + "_ring_full", static_cast<double>(ring_full));
    print_result(prefix + "_lost", static_cast<double>(offered > handled ? offered - handled : 0));
    print_result(prefix + "_gaps", static_cast<double>(seen.gaps()));
    print_result(prefix + "_out_of_order", static_cast<double>(seen.out_of_order));
    print_result(prefix + "_worker_ns", offered ? cycles_to_ns(w.worker_cycles()) / static_cast<double>(offered) : 0);
    print_result(prefix + "_sim_ns", offered ? cycles_to_ns(w.sim_cycles()) / static_cast<double>(offered) : 0);
}

int user_cpu(const wire_options& opt)
{
    return opt.cpus.empty() ? -1 : opt.cpus.front();
}

/***********************************************************************
 * Through the transport
 **********************************************************************/

link_params_t wire_params()
{
    return link_params(WIRE_PAYLOAD, NUM_FRAMES);
}

void transport_send(dpdk_io_service& io_srv, const wire_end& end, const wire_options& opt)
{
    auto link = udp_dpdk_link::make(WIRE_DEVICE_ADDR, std::to_string(WIRE_DEVICE_PORT), wire_params());
    io_srv.attach_send_link(link);
    send_io_if::sptr client = make_plain_send_client(io_srv, link, NUM_FRAMES);
    uint64_t window = 0;
    std::unique_ptr<wire_window> w;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        uint64_t seq       = 0;
        w.reset(new wire_window(end));
        const uint64_t t0  = rte_rdtsc();
        const uint64_t end_tsc = t0 + seconds_to_cycles(opt.seconds);
        while (rte_rdtsc() < end_tsc) {
            frame_buff::uptr frame = client->get_send_buff(100);
            if (!frame)
                continue;
            write_seq(static_cast<uint8_t*>(frame->data()), seq++);
            frame->set_packet_size(WIRE_PAYLOAD);
            client->release_send_buff(std::move(frame));
        }
        window = rte_rdtsc() - t0;
    });
    user.join();
    print_send("wire_send", *w, window);
    client.reset();
    io_srv.detach_send_link(link);
}

// The device's source (at rate_fps, or flooding with 0) into a receive
// client for opt.seconds, then drained.
void transport_recv(dpdk_io_service& io_srv, const wire_end& end, const wire_options& opt,
    const std::string& prefix, uint64_t rate_fps)
{
    auto link = udp_dpdk_link::make(WIRE_DEVICE_ADDR, std::to_string(WIRE_DEVICE_PORT), wire_params());
    io_srv.attach_recv_link(link);
    recv_io_if::sptr client = make_plain_recv_client(io_srv, link, NUM_FRAMES);
    end.dev->source_rate_fps.store(rate_fps);
    const dpdk::io_counters before = io_srv.get_counters();
    seq_count seen;
    uint64_t window = 0;
    std::unique_ptr<wire_window> w;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        auto take = [&](int timeout_ms) {
            frame_buff::uptr frame = client->get_recv_buff(timeout_ms);
            if (!frame)
                return false;
            seen.add(read_seq(static_cast<const uint8_t*>(frame->data()), frame->packet_size()));
            client->release_recv_buff(std::move(frame));
            return true;
        };
        w.reset(new wire_window(end));
        const uint64_t t0      = rte_rdtsc();
        const uint64_t end_tsc = t0 + seconds_to_cycles(opt.seconds);
        end.dev->source_to.store(link->get_local_port());
        while (rte_rdtsc() < end_tsc)
            take(100);
        end.dev->source_to.store(0);
        window = rte_rdtsc() - t0;
        while (take(DRAIN_MS)) {
        }
    });
    user.join();
    const dpdk::io_counters after = io_srv.get_counters();
    print_recv(prefix, *w, seen, after.drop_recv_ring_full - before.drop_recv_ring_full, window);
    // The worker's other drops of the run, by reason: a frame the device
    // offered and nobody received should show up in one of them.
#define IXO_BENCH_PRINT_DROP(name, text)                                                           \
    if (std::string(#name).compare(0, 5, "drop_") == 0 && #name != std::string("drop_recv_ring_full") \
        && after.name != before.name)                                                              \
        print_result(prefix + "_" #name, static_cast<double>(after.name - before.name));
    IXO_DPDK_IO_COUNTERS(IXO_BENCH_PRINT_DROP)
#undef IXO_BENCH_PRINT_DROP
    print_result(prefix + "_worker_rx", static_cast<double>(after.rx_frames - before.rx_frames));
    print_result(prefix + "_delivered", static_cast<double>(after.rx_delivered - before.rx_delivered));
    end.dev->source_rate_fps.store(0);
    client.reset();
    io_srv.detach_recv_link(link);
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

    explicit rings(const std::string& name)
    {
        const unsigned flags = RING_F_SP_ENQ | RING_F_SC_DEQ;
        // Room for every buffer in circulation on the way back, so the user
        // never waits for the worker to make room.
        to_worker = rte_ring_create((name + "_w").c_str(), 2 * REF_RING, SOCKET_ID_ANY, flags);
        to_user   = rte_ring_create((name + "_u").c_str(), REF_RING, SOCKET_ID_ANY, flags);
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
    rings(const rings&) = delete;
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

struct ref_job
{
    raw_port* port = nullptr;
    rings* r       = nullptr;
    uint8_t header[HDRS];
    std::atomic<bool> stop{false};
    // Written by the worker; read once it has stopped.
    uint64_t ring_full = 0;
    uint64_t other     = 0;
    uint64_t tx_dropped = 0;
    uint64_t no_buffer  = 0;
};

// The worker's side of sending: a batch from the user's ring, headers
// written, one tx_prepare and tx_burst for the batch, replacements
// allocated in bulk and handed back in one operation. Then one receive
// burst, in which the device sinks the batch.
int ref_send_worker(void* arg)
{
    auto* job = static_cast<ref_job*>(arg);
    const uint16_t port = job->port->id;
    struct rte_mbuf* bufs[BURST];
    struct rte_mbuf* fresh[BURST];
    while (!job->stop.load(std::memory_order_relaxed)) {
        const unsigned n = rte_ring_sc_dequeue_burst(job->r->to_worker, reinterpret_cast<void**>(bufs), BURST, nullptr);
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
            if (rte_pktmbuf_alloc_bulk(job->port->pool, fresh, n) == 0)
                enqueue_all(job->r->to_user, reinterpret_cast<void* const*>(fresh), n);
            else
                job->no_buffer += n;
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
    const uint32_t ipv4   = job->port->ipv4;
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
            bool ok            = rte_pktmbuf_data_len(m) >= HDRS;
            if (ok) {
                const auto* eth = rte_pktmbuf_mtod(m, const rte_ether_hdr*);
                const auto* ip  = reinterpret_cast<const rte_ipv4_hdr*>(eth + 1);
                const auto* udp = reinterpret_cast<const rte_udp_hdr*>(ip + 1);
                ok = eth->ether_type == rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4) && ip->dst_addr == ipv4
                     && ip->next_proto_id == IPPROTO_UDP && udp->dst_port == udp_to;
            }
            (ok ? good[ngood++] : bad[nbad++]) = m;
        }
        if (ngood > 0) {
            const unsigned in = rte_ring_sp_enqueue_burst(job->r->to_user, reinterpret_cast<void* const*>(good), ngood, nullptr);
            if (in < ngood) {
                rte_pktmbuf_free_bulk(good + in, ngood - in);
                job->ring_full += ngood - in;
            }
        }
        if (nbad > 0) {
            rte_pktmbuf_free_bulk(bad, nbad);
            job->other += nbad;
        }
        const unsigned released =
            rte_ring_sc_dequeue_burst(job->r->to_worker, reinterpret_cast<void**>(back), 2 * BURST, nullptr);
        if (released > 0)
            rte_pktmbuf_free_bulk(back, released);
    }
    return 0;
}

void launch(lcore_function_t* f, void* arg, unsigned lcore)
{
    if (rte_eal_remote_launch(f, arg, lcore) != 0)
        throw std::runtime_error("worker lcore busy");
}

void reference_send(raw_port& port, unsigned lcore, const wire_end& end, const wire_options& opt,
    const uint8_t* header)
{
    rings r("ref_send");
    ref_job job;
    job.port = &port;
    job.r    = &r;
    std::memcpy(job.header, header, HDRS);
    // The user's working set, as a send client's.
    struct rte_mbuf* set[NUM_FRAMES];
    if (rte_pktmbuf_alloc_bulk(port.pool, set, NUM_FRAMES) != 0)
        throw std::runtime_error("no buffers for the reference's working set");
    enqueue_all(r.to_user, reinterpret_cast<void* const*>(set), NUM_FRAMES);
    launch(ref_send_worker, &job, lcore);
    uint64_t window = 0;
    std::unique_ptr<wire_window> w;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        struct rte_mbuf* bufs[BURST];
        uint64_t seq           = 0;
        w.reset(new wire_window(end));
        const uint64_t t0      = rte_rdtsc();
        const uint64_t end_tsc = t0 + seconds_to_cycles(opt.seconds);
        while (rte_rdtsc() < end_tsc) {
            const unsigned n = rte_ring_sc_dequeue_burst(r.to_user, reinterpret_cast<void**>(bufs), BURST, nullptr);
            for (unsigned i = 0; i < n; ++i) {
                struct rte_mbuf* m = bufs[i];
                write_seq(rte_pktmbuf_mtod_offset(m, uint8_t*, HDRS), seq++);
                m->data_len = m->pkt_len = static_cast<uint32_t>(HDRS + WIRE_PAYLOAD);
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
    print_send("ref_send", *w, window);
    print_result("ref_send_tx_dropped", static_cast<double>(job.tx_dropped));
}

void reference_recv(raw_port& port, unsigned lcore, const wire_end& end, const wire_options& opt,
    const std::string& prefix, uint64_t rate_fps)
{
    rings r("ref_recv");
    ref_job job;
    job.port = &port;
    job.r    = &r;
    end.dev->source_rate_fps.store(rate_fps);
    launch(ref_recv_worker, &job, lcore);
    seq_count seen;
    uint64_t window = 0;
    std::unique_ptr<wire_window> w;
    std::thread user([&] {
        pin_thread(user_cpu(opt));
        struct rte_mbuf* bufs[BURST];
        auto take = [&] {
            const unsigned n = rte_ring_sc_dequeue_burst(r.to_user, reinterpret_cast<void**>(bufs), BURST, nullptr);
            for (unsigned i = 0; i < n; ++i)
                seen.add(read_seq(rte_pktmbuf_mtod_offset(bufs[i], const uint8_t*, HDRS), SEQ_BYTES));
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
        while (rte_rdtsc() < end_tsc)
            take();
        end.dev->source_to.store(0);
        window                   = rte_rdtsc() - t0;
        const uint64_t quiet     = seconds_to_cycles(DRAIN_MS / 1000.0);
        uint64_t last            = rte_rdtsc();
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
}

/***********************************************************************
 * One-core loops (information)
 **********************************************************************/

struct raw_job
{
    raw_port* port = nullptr;
    double seconds = 0;
    const uint8_t* header = nullptr;
    uint64_t frames  = 0;
    uint64_t seq_sum = 0; // of the received sequence numbers, read as a client would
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
                m->ol_flags = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM;
                m->l2_len   = sizeof(rte_ether_hdr);
                m->l3_len   = sizeof(rte_ipv4_hdr);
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

void raw_loops(raw_port& port, unsigned lcore, const wire_end& end, const wire_options& opt, const uint8_t* header)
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

} // namespace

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
        if (opt.send)
            transport_send(*io_srv, end, opt);
        if (opt.recv) {
            transport_recv(*io_srv, end, opt, "wire_recv", 0);
            transport_recv(*io_srv, end, opt, "wire_recv_paced", static_cast<uint64_t>(opt.paced_fps));
        }
    }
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
    if (opt.send)
        reference_send(port, lcore, end, opt, header);
    if (opt.recv) {
        reference_recv(port, lcore, end, opt, "ref_recv", 0);
        reference_recv(port, lcore, end, opt, "ref_recv_paced", static_cast<uint64_t>(opt.paced_fps));
    }
    raw_loops(port, lcore, end, opt, header);
    close_raw_port(port);
    rte_eal_cleanup();
    return 0;
}

}} // namespace ixo::bench
