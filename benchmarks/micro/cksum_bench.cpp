// The IPv4 header checksum per frame on a port without checksum offload:
// the link's header writer alone (the device fills the checksum in) against
// the writer followed by the checksum in software, and on receive the
// device's verdict read from the buffer against the header summed in
// software. Over a burst of frames in buffers of their own, as the worker
// sees them.
#include "transport/wire/wire.hpp"
#include <benchmark/benchmark.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf_core.h>
#include <cstring>
#include <vector>

namespace ixo { namespace bench {

using namespace ixo::transport::dpdk;

namespace {

constexpr size_t BURST   = 16;
constexpr size_t PAYLOAD = 8000;
// Frames apart in memory as buffers of a pool are (8000 bytes and more).
constexpr size_t STRIDE = 9216;

udp_endpoints endpoints()
{
    udp_endpoints ep;
    std::memset(&ep, 0, sizeof(ep));
    ep.src_mac.addr_bytes[0] = 0x02;
    ep.dst_mac.addr_bytes[0] = 0x02;
    ep.dst_mac.addr_bytes[5] = 0x02;
    ep.src_ipv4              = rte_cpu_to_be_32(0xC0A80A01);
    ep.dst_ipv4              = rte_cpu_to_be_32(0xC0A80A02);
    ep.src_port              = rte_cpu_to_be_16(40000);
    ep.dst_port              = rte_cpu_to_be_16(49600);
    return ep;
}

rte_ipv4_hdr* ipv4_of(uint8_t* frame)
{
    return reinterpret_cast<rte_ipv4_hdr*>(frame + sizeof(rte_ether_hdr));
}

} // namespace

// Transmit, arg 0: headers written, checksum left to the device; arg 1:
// then the checksum in software.
void BM_tx_ipv4_cksum(benchmark::State& state)
{
    const bool software = state.range(0) != 0;
    std::vector<uint8_t> frames(BURST * STRIDE);
    const udp_endpoints ep = endpoints();
    for (auto _ : state) {
        for (size_t i = 0; i < BURST; ++i) {
            uint8_t* f = frames.data() + i * STRIDE;
            write_udp_headers(f, STRIDE, ep, PAYLOAD);
            if (software) {
                rte_ipv4_hdr* ip = ipv4_of(f);
                ip->hdr_checksum = 0;
                ip->hdr_checksum = rte_ipv4_cksum(ip);
            }
        }
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BURST));
    state.counters["per_frame_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * BURST) / 1e9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_tx_ipv4_cksum)->Arg(0)->Arg(1);

// Receive, arg 0: the device's verdict (the buffer's flags); arg 1: the
// header summed in software (a sound one sums to 0xffff).
void BM_rx_ipv4_cksum(benchmark::State& state)
{
    const bool software = state.range(0) != 0;
    std::vector<uint8_t> frames(BURST * STRIDE);
    const udp_endpoints ep = endpoints();
    std::vector<uint64_t> flags(BURST, RTE_MBUF_F_RX_IP_CKSUM_GOOD);
    for (size_t i = 0; i < BURST; ++i) {
        uint8_t* f = frames.data() + i * STRIDE;
        write_udp_headers(f, STRIDE, ep, PAYLOAD);
        ipv4_of(f)->hdr_checksum = rte_ipv4_cksum(ipv4_of(f));
    }
    for (auto _ : state) {
        unsigned good = 0;
        for (size_t i = 0; i < BURST; ++i) {
            if (software)
                good += rte_raw_cksum(ipv4_of(frames.data() + i * STRIDE), sizeof(rte_ipv4_hdr)) == 0xffff;
            else
                good += (flags[i] & RTE_MBUF_F_RX_IP_CKSUM_MASK) == RTE_MBUF_F_RX_IP_CKSUM_GOOD;
        }
        benchmark::DoNotOptimize(good);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BURST));
    state.counters["per_frame_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * BURST) / 1e9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_rx_ipv4_cksum)->Arg(0)->Arg(1);

}} // namespace ixo::bench
