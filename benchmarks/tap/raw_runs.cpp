// The tap port without the transport: the EAL brought up from the same
// preferences, port 0 configured as the transport configures it, and the
// lcore the I/O service would use running bare burst loops. Also the bare
// mutex/condition-variable hand-off from that lcore to a user thread on the
// delivery run's CPU, the floor under the delivery latency.
#include "eal_cleanup.hpp"
#include "common/kernel_udp.hpp"
#include "common/raw_port.hpp"
#include "common/sample_stats.hpp"
#include "cpu_pin.hpp"
#include "tap/tap_bench.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/bringup/eal_args.hpp"
#include "utils/prefs.hpp"
#include <ixo/device_addr.hpp>
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_cycles.h>
#include <rte_eal.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_pause.h>
#include <rte_udp.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace bench {

namespace {

// Buffers of the pool: as the transport's two pools together.
constexpr unsigned NUM_MBUFS = 2047;
constexpr uint16_t BURST     = 16;
constexpr size_t HDRS        = sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr) + sizeof(rte_udp_hdr);

// What a job on the lcore needs; the lcore writes its results here.
struct lcore_job
{
    raw_port* port = nullptr;
    // tx
    uint8_t header[HDRS];
    double seconds     = 0;
    unsigned queue_len = 0; // written frames waiting for the port
    uint64_t sent      = 0;
    // rx
    uint16_t udp_port = 0; // network order
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    uint64_t seq_sum = 0; // of the sequence numbers, read as a client would
    // hand-off
    size_t count    = 0;
    unsigned gap_us = 0;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    std::atomic<bool> armed{false};
    uint64_t stamp = 0;
};

// Frames as the link writes them: Ethernet, IPv4 (checksum by the NIC) and
// UDP headers, then the payload with its sequence number. Each written burst
// joins a queue of job->queue_len written frames, and the oldest burst goes
// to the port: as a send client's frames wait in its ring while the port is
// slower than the client, so the driver reads buffers written that many
// frames before (long out of the cache), not the ones just written. With
// queue_len 0 the same few buffers go round, always in the cache.
int tx_loop(void* arg)
{
    auto* job = static_cast<lcore_job*>(arg);
    const uint64_t end =
        rte_get_tsc_cycles() + static_cast<uint64_t>(job->seconds * static_cast<double>(rte_get_tsc_hz()));
    const unsigned slots = job->queue_len + BURST;
    std::vector<struct rte_mbuf*> queue(slots); // before the loop: nothing allocated per frame
    unsigned head = 0, queued = 0;
    struct rte_mbuf* bufs[BURST];
    uint64_t seq = 0;
    while (rte_get_tsc_cycles() < end) {
        if (rte_pktmbuf_alloc_bulk(job->port->pool, bufs, BURST) != 0)
            continue;
        for (uint16_t i = 0; i < BURST; ++i) {
            struct rte_mbuf* m = bufs[i];
            uint8_t* data      = rte_pktmbuf_mtod(m, uint8_t*);
            std::memcpy(data, job->header, HDRS);
            write_seq(data + HDRS, seq++);
            m->data_len = m->pkt_len         = static_cast<uint32_t>(HDRS + TAP_PAYLOAD);
            m->ol_flags                      = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM;
            m->l2_len                        = sizeof(rte_ether_hdr);
            m->l3_len                        = sizeof(rte_ipv4_hdr);
            m->l4_len                        = sizeof(rte_udp_hdr);
            queue[(head + queued++) % slots] = m;
        }
        if (queued <= job->queue_len)
            continue;
        for (uint16_t i = 0; i < BURST; ++i)
            bufs[i] = queue[(head + i) % slots];
        head = (head + BURST) % slots;
        queued -= BURST;
        // Every frame goes out, as the link retries until the PMD takes it.
        uint16_t done = 0;
        while (done < BURST)
            done =
                static_cast<uint16_t>(done + rte_eth_tx_burst(job->port->id, 0, bufs + done, BURST - done));
        job->sent += BURST;
    }
    // Written, never sent: neither counted nor lost.
    for (unsigned i = 0; i < queued; ++i)
        rte_pktmbuf_free(queue[(head + i) % slots]);
    return 0;
}

void answer_arp(raw_port& p, struct rte_mbuf* m)
{
    if (rte_pktmbuf_data_len(m) < ixo::transport::dpdk::ARP_FRAME_SIZE)
        return;
    const auto* arp = rte_pktmbuf_mtod_offset(m, const struct rte_arp_hdr*, sizeof(rte_ether_hdr));
    if (arp->arp_opcode != rte_cpu_to_be_16(RTE_ARP_OP_REQUEST) || arp->arp_data.arp_tip != p.ipv4)
        return;
    struct rte_mbuf* reply = rte_pktmbuf_alloc(p.pool);
    if (reply == nullptr)
        return;
    if (ixo::transport::dpdk::write_arp_reply(
            rte_pktmbuf_mtod(reply, void*), rte_pktmbuf_tailroom(reply), *arp, p.mac, p.ipv4)
        == 0) {
        rte_pktmbuf_free(reply);
        return;
    }
    reply->data_len = reply->pkt_len = ixo::transport::dpdk::ARP_FRAME_SIZE;
    if (rte_eth_tx_burst(p.id, 0, &reply, 1) != 1)
        rte_pktmbuf_free(reply);
}

// Counts the datagrams to job->udp_port, answers ARP, frees everything.
int rx_loop(void* arg)
{
    auto* job = static_cast<lcore_job*>(arg);
    struct rte_mbuf* bufs[BURST];
    uint64_t received = 0;
    while (!job->stop.load(std::memory_order_relaxed)) {
        const uint16_t n = rte_eth_rx_burst(job->port->id, 0, bufs, BURST);
        for (uint16_t i = 0; i < n; ++i) {
            struct rte_mbuf* m = bufs[i];
            const size_t len   = rte_pktmbuf_data_len(m);
            if (len >= sizeof(rte_ether_hdr)) {
                const auto* eth = rte_pktmbuf_mtod(m, const rte_ether_hdr*);
                if (eth->ether_type == rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP)) {
                    answer_arp(*job->port, m);
                } else if (eth->ether_type == rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4)
                    && len >= HDRS + SEQ_BYTES) {
                    const auto* udp = rte_pktmbuf_mtod_offset(
                        m, const rte_udp_hdr*, sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr));
                    if (udp->dst_port == job->udp_port) {
                        job->seq_sum +=
                            read_seq(rte_pktmbuf_mtod_offset(m, const uint8_t*, HDRS), len - HDRS);
                        ++received;
                        job->received.store(received, std::memory_order_relaxed);
                    }
                }
            }
            rte_pktmbuf_free(m);
        }
    }
    return 0;
}

// The waker's side of the hand-off: once the main thread sleeps on the
// condition variable, stamp the time, set done under the mutex and notify.
int handoff_loop(void* arg)
{
    auto* job          = static_cast<lcore_job*>(arg);
    const uint64_t gap = job->gap_us * rte_get_tsc_hz() / 1000000u;
    for (size_t i = 0; i < job->count; ++i) {
        while (!job->armed.load(std::memory_order_acquire))
            rte_pause();
        job->armed.store(false, std::memory_order_relaxed);
        // Give the main thread time to fall asleep, as between datagrams.
        const uint64_t until = rte_get_tsc_cycles() + gap;
        while (rte_get_tsc_cycles() < until)
            rte_pause();
        std::lock_guard<std::mutex> lock(job->mutex);
        job->stamp = rte_rdtsc();
        job->done  = true;
        job->cond.notify_one();
    }
    return 0;
}

unsigned worker_lcore()
{
    const unsigned lcore = rte_get_next_lcore(-1, 1, 0);
    if (lcore >= RTE_MAX_LCORE)
        throw std::runtime_error("the rig gave no worker lcore");
    return lcore;
}

// Results named prefix_*.
void raw_send(
    raw_port& port, unsigned lcore, const run_options& opt, unsigned queue_len, const std::string& prefix)
{
    kernel_udp sock(KERNEL_ADDR);
    lcore_job job;
    job.port      = &port;
    job.seconds   = opt.seconds;
    job.queue_len = queue_len;
    auto* eth     = reinterpret_cast<rte_ether_hdr*>(job.header);
    auto* ip      = reinterpret_cast<rte_ipv4_hdr*>(eth + 1);
    auto* udp     = reinterpret_cast<rte_udp_hdr*>(ip + 1);
    std::memset(job.header, 0, sizeof(job.header));
    eth->dst_addr       = kernel_mac_of(KERNEL_ADDR);
    eth->src_addr       = port.mac;
    eth->ether_type     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    ip->version_ihl     = RTE_IPV4_VHL_DEF;
    ip->total_length    = rte_cpu_to_be_16(static_cast<uint16_t>(TAP_PAYLOAD + 28));
    ip->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG);
    ip->time_to_live    = 64;
    ip->next_proto_id   = IPPROTO_UDP;
    ip->src_addr        = port.ipv4;
    inet_pton(AF_INET, KERNEL_ADDR, &ip->dst_addr);
    udp->src_port  = rte_cpu_to_be_16(50000);
    udp->dst_port  = rte_cpu_to_be_16(sock.port());
    udp->dgram_len = rte_cpu_to_be_16(static_cast<uint16_t>(TAP_PAYLOAD + 8));

    std::atomic<bool> stop{false};
    recv_result got;
    std::thread receiver([&] {
        pin_thread(thread_cpu(opt, 1));
        got = count_until(sock, stop, QUIET_MS);
    });
    const auto start = std::chrono::steady_clock::now();
    if (rte_eal_remote_launch(tx_loop, &job, lcore) != 0)
        throw std::runtime_error("worker lcore busy");
    rte_eal_wait_lcore(lcore);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop              = true;
    receiver.join();
    print_result(prefix + "_fps", static_cast<double>(got.received) / secs);
    print_result(prefix + "_sent", static_cast<double>(job.sent));
    print_result(prefix + "_lost", static_cast<double>(job.sent - got.received));
}

void raw_recv(raw_port& port, unsigned lcore, const run_options& opt)
{
    kernel_udp sock(KERNEL_ADDR);
    lcore_job job;
    job.port     = &port;
    job.udp_port = rte_cpu_to_be_16(50001);
    if (rte_eal_remote_launch(rx_loop, &job, lcore) != 0)
        throw std::runtime_error("worker lcore busy");
    // Warm-up: the kernel resolves the port's MAC (the loop answers ARP).
    std::vector<uint8_t> probe(TAP_PAYLOAD);
    write_seq(probe.data(), 0);
    for (int i = 0; i < 40 && job.received.load() == 0; ++i) {
        sock.send_to(PORT_ADDR, 50001, probe.data(), probe.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (job.received.load() == 0) {
        job.stop = true;
        rte_eal_wait_lcore(lcore);
        throw std::runtime_error("no datagram reached the raw receive loop");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(QUIET_MS));
    const uint64_t before = job.received.load();
    const uint64_t drops0 = kernel_queue_drops();
    std::atomic<unsigned> next{1}; // sender k on the kernel's k-th CPU
    const send_result sent = blast_parallel(KERNEL_ADDR, PORT_ADDR, 50001, TAP_PAYLOAD, opt.seconds,
        opt.senders, [&] { pin_thread(thread_cpu(opt, next++)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(QUIET_MS));
    job.stop = true;
    rte_eal_wait_lcore(lcore);
    const uint64_t received = job.received.load() - before;
    print_result("raw_recv_fps", static_cast<double>(received) / sent.seconds);
    print_result("raw_recv_sent", static_cast<double>(sent.sent));
    print_result("raw_recv_lost", static_cast<double>(sent.sent - received));
    print_result("raw_recv_queue_drops", static_cast<double>(kernel_queue_drops() - drops0));
}

void bare_handoff(unsigned lcore, const run_options& opt)
{
    lcore_job job;
    job.count  = opt.latency_count;
    job.gap_us = opt.gap_us;
    if (rte_eal_remote_launch(handoff_loop, &job, lcore) != 0)
        throw std::runtime_error("worker lcore busy");
    const double ns_per_cycle = 1e9 / static_cast<double>(rte_get_tsc_hz());
    std::vector<double> ns;
    ns.reserve(job.count);
    // The waiter runs where the delivery run's client runs.
    std::thread waiter([&] {
        pin_thread(thread_cpu(opt, 0));
        for (size_t i = 0; i < job.count; ++i) {
            std::unique_lock<std::mutex> lock(job.mutex);
            job.done = false;
            job.armed.store(true, std::memory_order_release);
            job.cond.wait(lock, [&] { return job.done; });
            const uint64_t t1 = rte_rdtsc();
            ns.push_back(static_cast<double>(t1 - job.stamp) * ns_per_cycle);
        }
    });
    waiter.join();
    rte_eal_wait_lcore(lcore);
    const percentiles p = compute_percentiles(ns);
    print_result("handoff_p50_ns", p.p50);
    print_result("handoff_p99_ns", p.p99);
}

} // namespace

int run_raw(const run_options& opt)
{
    ixo::transport::dpdk::eal_args args =
        ixo::transport::dpdk::eal_args::make(ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1")));
    if (rte_eal_init(args.argc(), args.argv()) < 0)
        throw std::runtime_error("rte_eal_init failed");
    raw_port port = setup_raw_port(PORT_ID, 1500, NUM_MBUFS, RTE_MBUF_DEFAULT_BUF_SIZE, PORT_ADDR);
    wait_kernel_side();
    pin_kernel_neighbour(PORT_ADDR, port.mac);
    const unsigned lcore = worker_lcore();
    // The reference: the send client's frames wait for the port this deep
    // in any transport. The bare loop, its buffers always in the cache, is
    // information.
    raw_send(port, lcore, opt, CLIENT_FRAMES, "raw_send");
    raw_send(port, lcore, opt, 0, "raw_bare_send");
    raw_recv(port, lcore, opt);
    bare_handoff(lcore, opt);
    close_raw_port(port);
    ixo::test::end_eal();
    return 0;
}

}} // namespace ixo::bench
