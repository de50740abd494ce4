// Throughput over the virtual wire at 8000-byte payloads, per worker lcore:
// through the transport's clients, and as bare burst loops on the lcore the
// I/O service would use. The simulated device's own work (sinking, sourcing)
// runs inside the port's receive burst on that lcore; its cycles are counted
// apart so that the worker's own cost per frame can be told from it.
#include "common/cpu_pin.hpp"
#include "common/kernel_udp.hpp"
#include "common/raw_port.hpp"
#include "transport/ixo-dpdk/dpdk_ctx.hpp"
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include "transport/ixo-dpdk/eal_args.hpp"
#include "transport/udp_dpdk_link.hpp"
#include "utils/prefs.hpp"
#include "wire/sim_device.hpp"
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
#include <rte_udp.h>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace ixo { namespace bench {

using namespace ixo::transport;

namespace {

constexpr size_t NUM_FRAMES = 511; // per client, as the test driver's links
constexpr size_t HDRS       = sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr) + sizeof(rte_udp_hdr);
constexpr uint16_t BURST    = 16;
// Raw loops: buffers of 8042-byte frames, and their data room.
constexpr unsigned RAW_MBUFS   = 4095;
constexpr uint16_t RAW_ROOM    = RTE_PKTMBUF_HEADROOM + 9216;
constexpr uint16_t RAW_UDP_PORT = 50001;

void print_result(const std::string& name, double value)
{
    std::printf("RESULT %s %.6g\n", name.c_str(), value);
    std::fflush(stdout);
}

double ns_per(uint64_t cycles, uint64_t frames)
{
    return frames == 0 ? 0 : static_cast<double>(cycles) * 1e9 / static_cast<double>(rte_get_tsc_hz())
                                 / static_cast<double>(frames);
}

// The device; never freed, as rx bursts may run until the process ends.
sim_device* make_device(const struct rte_ether_addr& port_mac, uint32_t port_ipv4, struct rte_mempool* pool)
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
    return dev;
}

link_params_t wire_params()
{
    link_params_t p;
    p.recv_frame_size = WIRE_PAYLOAD;
    p.send_frame_size = WIRE_PAYLOAD;
    p.num_recv_frames = NUM_FRAMES;
    p.num_send_frames = NUM_FRAMES;
    p.recv_buff_size  = NUM_FRAMES * WIRE_PAYLOAD;
    p.send_buff_size  = NUM_FRAMES * WIRE_PAYLOAD;
    return p;
}

void transport_send(dpdk_io_service& io_srv, sim_device& dev, const wire_options& opt)
{
    auto link = udp_dpdk_link::make(WIRE_DEVICE_ADDR, std::to_string(WIRE_DEVICE_PORT), wire_params());
    io_srv.attach_send_link(link);
    send_io_if::sptr client = io_srv.make_send_client(
        link,
        NUM_FRAMES,
        [](frame_buff::uptr frame, send_link_if* l) { l->release_send_buff(std::move(frame)); },
        link,
        0,
        nullptr,
        nullptr);
    const uint64_t sunk0 = dev.sunk.load(), cycles0 = dev.cycles.load();
    double secs = 0;
    std::thread user([&] {
        pin_helper_thread(io_srv.get_lcore_id());
        uint64_t seq     = 0;
        const auto start = std::chrono::steady_clock::now();
        const auto end   = start + std::chrono::duration<double>(opt.seconds);
        while (std::chrono::steady_clock::now() < end) {
            frame_buff::uptr frame = client->get_send_buff(100);
            if (!frame)
                continue;
            write_seq(static_cast<uint8_t*>(frame->data()), seq++);
            frame->set_packet_size(WIRE_PAYLOAD);
            client->release_send_buff(std::move(frame));
        }
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    user.join();
    const uint64_t sunk  = dev.sunk.load() - sunk0;
    const uint64_t cyc   = dev.cycles.load() - cycles0;
    client.reset();
    io_srv.detach_send_link(link);
    print_result("wire_send_fps", static_cast<double>(sunk) / secs);
    print_result("wire_send_sim_ns", ns_per(cyc, sunk));
}

void transport_recv(dpdk_io_service& io_srv, sim_device& dev, const wire_options& opt)
{
    auto link = udp_dpdk_link::make(WIRE_DEVICE_ADDR, std::to_string(WIRE_DEVICE_PORT), wire_params());
    io_srv.attach_recv_link(link);
    recv_io_if::sptr client = io_srv.make_recv_client(
        link,
        NUM_FRAMES,
        [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; },
        link,
        0,
        [](frame_buff::uptr frame, recv_link_if* l, send_link_if*) { l->release_recv_buff(std::move(frame)); });
    const dpdk::io_counters before = io_srv.get_counters();
    const uint64_t sourced0 = dev.sourced.load(), cycles0 = dev.cycles.load();
    dev.source_to.store(link->get_local_port());
    uint64_t received = 0, gaps = 0;
    double secs = 0;
    std::thread user([&] {
        pin_helper_thread(io_srv.get_lcore_id());
        uint64_t last    = 0;
        const auto start = std::chrono::steady_clock::now();
        const auto end   = start + std::chrono::duration<double>(opt.seconds);
        while (std::chrono::steady_clock::now() < end) {
            frame_buff::uptr frame = client->get_recv_buff(100);
            if (!frame)
                continue;
            const uint64_t seq = read_seq(static_cast<const uint8_t*>(frame->data()), frame->packet_size());
            if (received > 0 && seq != last + 1)
                ++gaps;
            last = seq;
            ++received;
            client->release_recv_buff(std::move(frame));
        }
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    user.join();
    dev.source_to.store(0);
    const uint64_t sourced = dev.sourced.load() - sourced0;
    const uint64_t cyc     = dev.cycles.load() - cycles0;
    const dpdk::io_counters after = io_srv.get_counters();
    client.reset();
    io_srv.detach_recv_link(link);
    print_result("wire_recv_fps", static_cast<double>(received) / secs);
    print_result("wire_recv_sourced", static_cast<double>(sourced));
    print_result("wire_recv_ring_full", static_cast<double>(after.drop_recv_ring_full - before.drop_recv_ring_full));
    print_result("wire_recv_gaps", static_cast<double>(gaps));
    print_result("wire_recv_sim_ns", ns_per(cyc, sourced));
}

struct raw_job
{
    raw_port* port = nullptr;
    sim_device* dev = nullptr;
    double seconds  = 0;
    uint8_t header[HDRS];
    uint64_t frames  = 0;
    uint64_t seq_sum = 0; // of the received sequence numbers, read as a client would
};

uint64_t end_tsc(double seconds)
{
    return rte_get_tsc_cycles() + static_cast<uint64_t>(seconds * static_cast<double>(rte_get_tsc_hz()));
}

// Bursts of 16 frames to the device, each burst then taken off the wire by
// a receive burst (where the device sinks them).
int raw_tx_loop(void* arg)
{
    auto* job          = static_cast<raw_job*>(arg);
    const uint64_t end = end_tsc(job->seconds);
    struct rte_mbuf* bufs[BURST];
    uint64_t seq = 0;
    while (rte_get_tsc_cycles() < end) {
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
            uint16_t sent = 0;
            while (sent < BURST)
                sent = static_cast<uint16_t>(sent + rte_eth_tx_burst(job->port->id, 0, bufs + sent, BURST - sent));
        }
        struct rte_mbuf* rx[BURST];
        const uint16_t n = rte_eth_rx_burst(job->port->id, 0, rx, BURST);
        if (n > 0)
            rte_pktmbuf_free_bulk(rx, n);
    }
    return 0;
}

// Receive bursts filled by the device's source, counted and freed.
int raw_rx_loop(void* arg)
{
    auto* job          = static_cast<raw_job*>(arg);
    const uint64_t end = end_tsc(job->seconds);
    struct rte_mbuf* rx[BURST];
    uint64_t frames = 0, sum = 0;
    while (rte_get_tsc_cycles() < end) {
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

unsigned worker_lcore()
{
    const unsigned lcore = rte_get_next_lcore(-1, 1, 0);
    if (lcore >= RTE_MAX_LCORE)
        throw std::runtime_error("no worker lcore configured");
    return lcore;
}

} // namespace

int run_wire_transport(const wire_options& opt)
{
    remember_process_cpus();
    auto ctx = dpdk::dpdk_ctx::get();
    ctx->init(ixo::device_addr_t("use_dpdk=1"));
    dpdk::dpdk_port* port = ctx->get_port(WIRE_PORT_ID);
    if (port == nullptr)
        throw std::runtime_error("no port 0: is the wire configured?");
    sim_device* dev = make_device(port->mac_addr(), port->ipv4_addr(), port->rx_pool());
    dev->install(WIRE_PORT_ID);
    print_result("wire_mtu", static_cast<double>(port->mtu()));
    {
        std::shared_ptr<dpdk_io_service> io_srv = ctx->get_io_service(WIRE_PORT_ID);
        if (opt.send)
            transport_send(*io_srv, *dev, opt);
        if (opt.recv)
            transport_recv(*io_srv, *dev, opt);
    }
    ctx.reset();
    return 0;
}

int run_wire_raw(const wire_options& opt)
{
    dpdk::eal_args args = dpdk::eal_args::make(ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1")));
    if (rte_eal_init(args.argc(), args.argv()) < 0)
        throw std::runtime_error("rte_eal_init failed");
    raw_port port    = setup_raw_port(WIRE_PORT_ID, 9000, RAW_MBUFS, RAW_ROOM, WIRE_PORT_ADDR);
    sim_device* dev  = make_device(port.mac, port.ipv4, port.pool);
    dev->install(WIRE_PORT_ID);
    const unsigned lcore = worker_lcore();

    raw_job job;
    job.port    = &port;
    job.dev     = dev;
    job.seconds = opt.seconds;
    auto* eth   = reinterpret_cast<rte_ether_hdr*>(job.header);
    auto* ip    = reinterpret_cast<rte_ipv4_hdr*>(eth + 1);
    auto* udp   = reinterpret_cast<rte_udp_hdr*>(ip + 1);
    std::memset(job.header, 0, sizeof(job.header));
    eth->dst_addr       = dev->mac;
    eth->src_addr       = port.mac;
    eth->ether_type     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    ip->version_ihl     = RTE_IPV4_VHL_DEF;
    ip->total_length    = rte_cpu_to_be_16(static_cast<uint16_t>(WIRE_PAYLOAD + 28));
    ip->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG);
    ip->time_to_live    = 64;
    ip->next_proto_id   = IPPROTO_UDP;
    ip->src_addr        = port.ipv4;
    ip->dst_addr        = dev->ipv4;
    udp->src_port       = rte_cpu_to_be_16(RAW_UDP_PORT);
    udp->dst_port       = dev->udp_port;
    udp->dgram_len      = rte_cpu_to_be_16(static_cast<uint16_t>(WIRE_PAYLOAD + 8));

    if (opt.send) {
        const uint64_t sunk0 = dev->sunk.load();
        const auto start     = std::chrono::steady_clock::now();
        if (rte_eal_remote_launch(raw_tx_loop, &job, lcore) != 0)
            throw std::runtime_error("worker lcore busy");
        rte_eal_wait_lcore(lcore);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        print_result("raw_wire_send_fps", static_cast<double>(dev->sunk.load() - sunk0) / secs);
    }
    if (opt.recv) {
        dev->source_to.store(rte_cpu_to_be_16(RAW_UDP_PORT));
        const auto start = std::chrono::steady_clock::now();
        if (rte_eal_remote_launch(raw_rx_loop, &job, lcore) != 0)
            throw std::runtime_error("worker lcore busy");
        rte_eal_wait_lcore(lcore);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dev->source_to.store(0);
        print_result("raw_wire_recv_fps", static_cast<double>(job.frames) / secs);
    }

    close_raw_port(port);
    rte_eal_cleanup();
    return 0;
}

}} // namespace ixo::bench
