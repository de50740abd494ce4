// Through the transport: a send client's frames via the worker onto the tap
// to a kernel socket; a kernel sender's datagrams via the tap and the worker
// to a receive client; and the delivery latency from the worker's receive
// callback to get_recv_buff returning in the client's thread.
#include "common/kernel_udp.hpp"
#include "common/sample_stats.hpp"
#include "cpu_pin.hpp"
#include "common/cpu_time.hpp"
#include "tap/tap_bench.hpp"
#include "plain_clients.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/device_addr.hpp>
#include <ixolib/transport/io_if.hpp>
#include <rte_byteorder.h>
#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mempool.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace bench {

using namespace ixo::test;
using namespace ixo::transport;

namespace {

// Payload of the latency datagrams: sequence number and worker time stamp.
constexpr size_t LATENCY_PAYLOAD = 64;
constexpr size_t STAMP_OFFSET    = SEQ_BYTES;
// The latency consumer's wait for one datagram (they come every 200 us).
constexpr int LATENCY_WAIT_MS = 500;

uint64_t tsc_cycles(double seconds)
{
    return static_cast<uint64_t>(seconds * static_cast<double>(rte_get_tsc_hz()));
}

double tsc_seconds(uint64_t cycles)
{
    return static_cast<double>(cycles) / static_cast<double>(rte_get_tsc_hz());
}

link_params_t port_params(const run_options& opt, size_t num_frames)
{
    return link_params(opt.payload, num_frames);
}

void release_to_link(frame_buff::uptr frame, recv_link_if* link, send_link_if*)
{
    link->release_recv_buff(std::move(frame));
}

// A run's CPU time per GB: the transport's side (its worker, which polls
// throughout, and the user thread), the kernel's threads' CPUs, and all of
// them; the worker's CPU alone with its kernel share.
struct run_cpu
{
    explicit run_cpu(const run_options& opt, unsigned kernel_threads)
    {
        side = {worker_cpu(), thread_cpu(opt, 0)};
        for (unsigned k = 1; k <= kernel_threads; ++k)
            kernel.push_back(thread_cpu(opt, k));
        side0   = cpus_busy(side);
        kernel0 = cpus_busy(kernel);
        worker0 = cpus_busy({side[0]});
    }
    // At the end of the run's window: the worker polls on while the
    // receiver waits for stragglers, which is no work of the run.
    void stop()
    {
        side1   = cpus_busy(side);
        kernel1 = cpus_busy(kernel);
        worker1 = cpus_busy({side[0]});
    }
    void print(const std::string& prefix, double payload_bytes) const
    {
        const cpu_time s = side1 - side0, k = kernel1 - kernel0;
        print_cpu_cost(prefix + "_side", s, payload_bytes);
        print_cpu_cost(prefix + "_kernel_threads", k, payload_bytes);
        cpu_time all = s;
        all.user_s += k.user_s;
        all.kernel_s += k.kernel_s;
        print_cpu_cost(prefix + "_all", all, payload_bytes);
        print_cpu_cost(prefix + "_worker", worker1 - worker0, payload_bytes);
    }
    std::vector<int> side, kernel;
    cpu_time side0, kernel0, worker0, side1, kernel1, worker1;
};

void run_send(dpdk_io_service& io_srv, const run_options& opt)
{
    kernel_udp sock(KERNEL_ADDR);
    auto link =
        udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), port_params(opt, CLIENT_FRAMES));
    io_srv.attach_send_link(link);
    send_io_if::sptr client = make_plain_send_client(io_srv, link, CLIENT_FRAMES);

    std::atomic<bool> stop{false};
    recv_result got;
    std::thread receiver([&] {
        pin_thread(thread_cpu(opt, 1));
        got = count_until(sock, stop, QUIET_MS);
    });
    uint64_t seq = 0, no_buffer = 0;
    // With opt.send_warmup, as the kernel's veth sender: SEND_WARMUP_S of
    // datagrams numbered from WARMUP_SEQ (not counted), then a pause.
    std::thread warm([&] {
        pin_thread(thread_cpu(opt, 0));
        const uint64_t end = rte_rdtsc() + (opt.send_warmup ? tsc_cycles(SEND_WARMUP_S) : 0);
        uint64_t k         = WARMUP_SEQ;
        while (rte_rdtsc() < end) {
            if (frame_buff::uptr frame = client->get_send_buff(100)) {
                write_seq(static_cast<uint8_t*>(frame->data()), k++);
                frame->set_packet_size(opt.payload);
                client->release_send_buff(std::move(frame));
            }
        }
    });
    warm.join();
    if (opt.send_warmup)
        std::this_thread::sleep_for(std::chrono::milliseconds(SEND_WARMUP_PAUSE_MS));
    const dpdk::io_counters before = io_srv.get_counters();
    run_cpu cpu(opt, 1);
    double secs = 0;
    std::thread user([&] {
        pin_thread(thread_cpu(opt, 0));
        const uint64_t start = rte_rdtsc();
        const uint64_t end   = start + tsc_cycles(opt.seconds);
        while (rte_rdtsc() < end) {
            frame_buff::uptr frame = client->get_send_buff(100);
            if (!frame) {
                ++no_buffer;
                continue;
            }
            write_seq(static_cast<uint8_t*>(frame->data()), seq++);
            frame->set_packet_size(opt.payload);
            client->release_send_buff(std::move(frame));
        }
        secs = tsc_seconds(rte_rdtsc() - start);
    });
    user.join();
    cpu.stop();
    stop = true;
    receiver.join();
    cpu.print(opt.prefix + "send", static_cast<double>(got.received) * static_cast<double>(opt.payload));
    const dpdk::io_counters after = io_srv.get_counters();
    client.reset();
    io_srv.detach_send_link(link);

    print_result(opt.prefix + "send_fps", static_cast<double>(got.received) / secs);
    print_result(opt.prefix + "send_sent", static_cast<double>(seq));
    print_result(opt.prefix + "send_lost", static_cast<double>(seq - got.received));
    print_result(opt.prefix + "send_worker_tx", static_cast<double>(after.tx_frames - before.tx_frames));
    print_result(opt.prefix + "send_no_buffer", static_cast<double>(no_buffer));
}

// Datagrams from the kernel to a receive client: offered by `senders`
// threads as fast as they go, or by one at rate_fps. Results are named
// prefix_*.
void run_recv(dpdk_io_service& io_srv,
    const run_options& opt,
    const std::string& prefix,
    unsigned senders,
    double rate_fps)
{
    kernel_udp sock(KERNEL_ADDR);
    auto link =
        udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), port_params(opt, CLIENT_FRAMES));
    io_srv.attach_recv_link(link);
    recv_io_if::sptr client   = make_plain_recv_client(io_srv, link, CLIENT_FRAMES);
    const uint16_t local_port = rte_be_to_cpu_16(link->get_local_port());

    warm_recv_client(sock, *client, local_port, opt.payload, "the receive client");

    std::atomic<bool> stop{false};
    uint64_t received = 0;
    std::thread consumer([&] {
        pin_thread(thread_cpu(opt, 0));
        for (;;) {
            frame_buff::uptr frame = client->get_recv_buff(QUIET_MS);
            if (!frame) {
                if (stop.load())
                    break;
                continue;
            }
            // Read as a user would; several senders number their own ranges.
            volatile uint64_t seq =
                read_seq(static_cast<const uint8_t*>(frame->data()), frame->packet_size());
            (void)seq;
            ++received;
            client->release_recv_buff(std::move(frame));
        }
    });
    const dpdk::io_counters before = io_srv.get_counters();
    run_cpu cpu(opt, rate_fps > 0 ? 1 : senders);
    const uint64_t drops0 = kernel_queue_drops();
    send_result sent;
    if (rate_fps > 0) {
        std::thread sender([&] {
            pin_thread(thread_cpu(opt, 1));
            std::atomic<bool> never{false};
            sent = blast(sock, PORT_ADDR, local_port, opt.payload, opt.seconds, never, 0, rate_fps);
        });
        sender.join();
    } else {
        std::atomic<unsigned> next{1}; // sender k on the kernel's k-th CPU
        sent = blast_parallel(KERNEL_ADDR, PORT_ADDR, local_port, opt.payload, opt.seconds, senders,
            [&] { pin_thread(thread_cpu(opt, next++)); });
    }
    cpu.stop();
    stop = true;
    consumer.join();
    cpu.print(prefix, static_cast<double>(received) * static_cast<double>(opt.payload));
    const dpdk::io_counters after = io_srv.get_counters();
    client.reset();
    io_srv.detach_recv_link(link);

    print_result(prefix + "_fps", static_cast<double>(received) / sent.seconds);
    print_result(prefix + "_sent", static_cast<double>(sent.sent));
    print_result(prefix + "_lost", static_cast<double>(sent.sent - received));
    print_result(prefix + "_worker_rx", static_cast<double>(after.rx_frames - before.rx_frames));
    print_result(
        prefix + "_ring_full", static_cast<double>(after.drop_recv_ring_full - before.drop_recv_ring_full));
    print_result(prefix + "_queue_drops", static_cast<double>(kernel_queue_drops() - drops0));
    struct rte_eth_stats stats;
    if (rte_eth_stats_get(PORT_ID, &stats) == 0)
        print_result(prefix + "_port_no_mbuf", static_cast<double>(stats.rx_nombuf));
    print_result(prefix + "_pool_free", rte_mempool_avail_count(link->get_port()->rx_pool()));
}

void run_latency(dpdk_io_service& io_srv, const run_options& opt)
{
    kernel_udp sock(KERNEL_ADDR);
    auto link = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), port_params(opt, 64));
    io_srv.attach_recv_link(link);
    // Runs on the worker as the frame is offered: the moment of arrival.
    auto stamp = [](frame_buff::uptr& frame, recv_link_if*, send_link_if*) {
        if (frame->packet_size() >= STAMP_OFFSET + sizeof(uint64_t)) {
            const uint64_t t = rte_rdtsc();
            std::memcpy(static_cast<uint8_t*>(frame->data()) + STAMP_OFFSET, &t, sizeof(t));
        }
        return true;
    };
    recv_io_if::sptr client   = io_srv.make_recv_client(link, 64, stamp, link, 0, release_to_link);
    const uint16_t local_port = rte_be_to_cpu_16(link->get_local_port());
    std::vector<uint8_t> payload(LATENCY_PAYLOAD);
    warm_recv_client(sock, *client, local_port, LATENCY_PAYLOAD, "the latency client");

    const double ns_per_cycle = 1e9 / static_cast<double>(rte_get_tsc_hz());
    std::vector<double> ns;
    ns.reserve(opt.latency_count);
    std::atomic<bool> sent_all{false};
    // A lost datagram is counted: the consumer ends once every datagram came
    // or, after the last was sent, nothing more comes.
    std::thread consumer([&] {
        pin_thread(thread_cpu(opt, 0));
        while (ns.size() < opt.latency_count) {
            const bool last_chance = sent_all.load();
            frame_buff::uptr frame = client->get_recv_buff(LATENCY_WAIT_MS);
            const uint64_t t1      = rte_rdtsc();
            if (!frame) {
                if (last_chance)
                    return;
                continue;
            }
            uint64_t t0 = 0;
            std::memcpy(&t0, static_cast<const uint8_t*>(frame->data()) + STAMP_OFFSET, sizeof(t0));
            ns.push_back(static_cast<double>(t1 - t0) * ns_per_cycle);
            client->release_recv_buff(std::move(frame));
        }
    });
    std::thread sender([&] {
        pin_thread(thread_cpu(opt, 1));
        uint64_t next = now_ns();
        for (size_t i = 0; i < opt.latency_count; ++i) {
            write_seq(payload.data(), i);
            sock.send_to(PORT_ADDR, local_port, payload.data(), payload.size());
            next += uint64_t(opt.gap_us) * 1000u;
            sleep_until_ns(next);
        }
        sent_all = true;
    });
    sender.join();
    consumer.join();
    client.reset();
    io_srv.detach_recv_link(link);
    const percentiles p = compute_percentiles(ns);
    print_result(opt.prefix + "delivery_p50_ns", p.p50);
    print_result(opt.prefix + "delivery_p99_ns", p.p99);
    print_result(opt.prefix + "delivery_lost", static_cast<double>(opt.latency_count - p.count));
}

} // namespace

int worker_cpu()
{
    const unsigned lcore = rte_get_next_lcore(-1, 1, 0);
    if (lcore >= RTE_MAX_LCORE)
        return -1;
    const rte_cpuset_t set = rte_lcore_cpuset(lcore);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            return cpu;
    }
    return -1;
}

std::shared_ptr<dpdk::dpdk_ctx> start_transport()
{
    auto ctx = dpdk::dpdk_ctx::get();
    ctx->init(ixo::device_addr_t("use_dpdk=1"));
    wait_kernel_side();
    pin_kernel_neighbour(PORT_ADDR, ctx->get_port(PORT_ID)->mac_addr());
    // The rig takes the tap's kernel end down and up while it configures it.
    for (int i = 0; ctx->get_port_link_status(PORT_ID) != 1; ++i) {
        if (i == 1000)
            throw std::runtime_error("the link of port 0 is down");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ctx;
}

void warm_recv_client(kernel_udp& sock,
    recv_io_if& client,
    uint16_t local_port,
    size_t payload,
    const std::string& what)
{
    std::vector<uint8_t> probe(payload);
    write_seq(probe.data(), UINT64_MAX);
    for (int i = 0; i < 20; ++i) {
        sock.send_to(PORT_ADDR, local_port, probe.data(), probe.size());
        bool warm = false;
        while (frame_buff::uptr f = client.get_recv_buff(100)) {
            warm = true;
            client.release_recv_buff(std::move(f));
        }
        if (warm)
            return;
    }
    throw std::runtime_error("no datagram reached " + what);
}

int run_transport(const run_options& opt)
{
    auto ctx = start_transport();
    {
        std::shared_ptr<dpdk_io_service> io_srv = ctx->get_io_service(PORT_ID);
        run_send(*io_srv, opt);
        if (!opt.send_only) {
            run_recv(*io_srv, opt, opt.prefix + "recv", opt.senders, 0);
            if (opt.paced_fps > 0)
                run_recv(*io_srv, opt, opt.prefix + "recv_paced", 1, opt.paced_fps);
            run_latency(*io_srv, opt);
        }
    }
    ctx.reset();
    return 0;
}

}} // namespace ixo::bench
