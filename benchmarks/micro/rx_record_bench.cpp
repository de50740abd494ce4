// The receive record of a frame, made by the worker on one CPU while the
// user on another keeps reading the records of the frames it was given: the
// cost per frame of writing every field and passing the frame through the
// link's receive list (arg 0, as the receive path once did) against
// writing only the fields that changed (arg 1, dpdk_frame_buff::make_recv
// now). The two threads hand bursts of 16 buffers back and forth over two
// rings; only the worker's record step is timed. Each thread on a CPU
// leased for it.
#include "cpu_pin.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <benchmark/benchmark.h>
#include <rte_cycles.h>
#include <rte_mbuf.h>
#include <rte_pause.h>
#include <rte_ring.h>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <cstdlib>
#include <cstring>

namespace ixo { namespace bench {

using ixo::transport::dpdk_frame_buff;
namespace dpdk = ixo::transport::dpdk;

namespace {

constexpr unsigned BURST   = 16;
constexpr unsigned BUFFERS = 64;   // in circulation: four bursts
constexpr size_t PAYLOAD   = 1458; // within the 4 KiB buffers below

cpu_lease& record_cpus()
{
    static cpu_lease lease = cpu_lease::make(2, {}, std::chrono::seconds(120));
    return lease;
}

// The record as the receive path wrote it before: the whole record, then a
// push onto the link's receive list and a pop off it.
dpdk_frame_buff* record_rebuilt(struct rte_mbuf* m, dpdk_frame_buff*& head)
{
    dpdk_frame_buff* frame = dpdk_frame_buff::make_send(m);
    frame->set_packet_size(m->data_len - 42);
    dpdk::frame_list_push(head, frame);
    return dpdk::frame_list_pop(head);
}

} // namespace

void BM_rx_record(benchmark::State& state)
{
    const bool changed_only = state.range(0) != 0;
    // Buffers laid out as a receive pool's (header, the 40-byte private
    // area, headroom, data), in memory of their own: a pool is not needed
    // to make records.
    constexpr size_t ELEMENT = 4096;
    static uint8_t* memory   = static_cast<uint8_t*>(std::aligned_alloc(ELEMENT, ELEMENT * BUFFERS));
    cpu_lease& cpus          = record_cpus();
    struct rte_ring* to_user =
        rte_ring_create("rx_record_u", 128, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
    struct rte_ring* to_worker =
        rte_ring_create("rx_record_w", 128, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
    if (memory == nullptr || to_user == nullptr || to_worker == nullptr) {
        state.SkipWithError("no rings or memory");
        rte_ring_free(to_user);
        rte_ring_free(to_worker);
        return;
    }
    std::memset(memory, 0, ELEMENT * BUFFERS);
    struct rte_mbuf* bufs[BUFFERS];
    for (unsigned i = 0; i < BUFFERS; ++i) {
        auto* m      = reinterpret_cast<struct rte_mbuf*>(memory + i * ELEMENT);
        m->buf_addr  = reinterpret_cast<uint8_t*>(m) + sizeof(struct rte_mbuf) + sizeof(dpdk_frame_buff);
        m->buf_len   = static_cast<uint16_t>(ELEMENT - sizeof(struct rte_mbuf) - sizeof(dpdk_frame_buff));
        m->data_off  = RTE_PKTMBUF_HEADROOM;
        m->priv_size = sizeof(dpdk_frame_buff);
        m->nb_segs   = 1;
        bufs[i]      = m;
    }
    // The rings carry records, as the clients' rings do.
    void* records[BUFFERS];
    for (unsigned i = 0; i < BUFFERS; ++i) {
        bufs[i]->data_len = PAYLOAD + 42;
        bufs[i]->pkt_len  = PAYLOAD + 42;
        records[i]        = dpdk_frame_buff::make_recv(bufs[i]);
    }
    rte_ring_enqueue_bulk(to_worker, records, BUFFERS, nullptr);

    std::atomic<bool> stop{false};
    std::thread user([&] {
        pin_thread(cpus.cpu(1));
        void* frames[BURST];
        uint64_t sum = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const unsigned n = rte_ring_dequeue_burst(to_user, frames, BURST, nullptr);
            if (n == 0) {
                rte_pause();
                continue;
            }
            // What a user reads of each frame: where its payload is and how long.
            for (unsigned i = 0; i < n; ++i) {
                const auto* f =
                    static_cast<const transport::frame_buff*>(static_cast<dpdk_frame_buff*>(frames[i]));
                sum += f->packet_size() + reinterpret_cast<uintptr_t>(f->data());
            }
            unsigned done = 0;
            while (done < n)
                done += rte_ring_enqueue_burst(to_worker, frames + done, n - done, nullptr);
        }
        benchmark::DoNotOptimize(sum);
    });
    pin_thread(cpus.cpu(0));
    uint64_t cycles = 0, frames_made = 0;
    dpdk_frame_buff* head = nullptr;
    for (auto _ : state) {
        void* got[BURST];
        unsigned n;
        while ((n = rte_ring_dequeue_burst(to_worker, got, BURST, nullptr)) == 0)
            rte_pause();
        void* made[BURST];
        const uint64_t t0 = rte_rdtsc_precise();
        for (unsigned i = 0; i < n; ++i) {
            struct rte_mbuf* m = dpdk::mbuf_of_frame(got[i]);
            made[i]            = changed_only ? dpdk_frame_buff::make_recv(m) : record_rebuilt(m, head);
        }
        cycles += rte_rdtsc_precise() - t0;
        frames_made += n;
        unsigned done = 0;
        while (done < n)
            done += rte_ring_enqueue_burst(to_user, made + done, n - done, nullptr);
    }
    stop = true;
    user.join();
    state.counters["per_frame_ns"] = frames_made ? static_cast<double>(cycles) * 1e9
            / static_cast<double>(rte_get_tsc_hz()) / static_cast<double>(frames_made)
                                                 : 0;
    rte_ring_free(to_user);
    rte_ring_free(to_worker);
}
BENCHMARK(BM_rx_record)->Arg(0)->Arg(1)->UseRealTime();

}} // namespace ixo::bench
