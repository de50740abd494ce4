// Per-frame costs of the worker's receive path that involve no NIC: the
// classification of a frame from its bytes, and the receive-table lookup of
// its flow (an rte_hash made the way the worker makes its table).
#include "transport/wire/rx_classify.hpp"
#include <benchmark/benchmark.h>
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_hash.h>
#include <rte_ip.h>
#include <rte_lcore.h>
#include <rte_mbuf_core.h>
#include <rte_udp.h>
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace ixo { namespace bench {

using namespace ixo::transport::dpdk;

namespace {

// The port as the rig configures port 1: 192.168.10.1/24.
const uint32_t PORT_IPV4             = htonl(0xC0A80A01);
const uint32_t PORT_NETMASK          = htonl(0xFFFFFF00);
const struct rte_ether_addr PORT_MAC = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
// Payload of a full tap frame (MTU 1500 - 42).
constexpr size_t TAP_PAYLOAD = 1458;
// The NIC's checksum flags of a sound frame, as the tap reports them.
constexpr uint64_t CKSUMS_GOOD = RTE_MBUF_F_RX_IP_CKSUM_GOOD | RTE_MBUF_F_RX_L4_CKSUM_GOOD;
// Frames in the working set, so that the loop does not read one frame from
// L1 only: a burst of the worker.
constexpr size_t BURST = 16;

std::vector<uint8_t> udp_frame(uint32_t dst_ipv4_host, uint8_t proto, size_t payload)
{
    std::vector<uint8_t> f(sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr) + sizeof(rte_udp_hdr) + payload);
    auto* eth           = reinterpret_cast<rte_ether_hdr*>(f.data());
    auto* ip            = reinterpret_cast<rte_ipv4_hdr*>(eth + 1);
    auto* udp           = reinterpret_cast<rte_udp_hdr*>(ip + 1);
    eth->dst_addr       = PORT_MAC;
    eth->ether_type     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    ip->version_ihl     = RTE_IPV4_VHL_DEF;
    ip->total_length    = rte_cpu_to_be_16(static_cast<uint16_t>(28 + payload));
    ip->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG);
    ip->time_to_live    = 64;
    ip->next_proto_id   = proto;
    ip->src_addr        = rte_cpu_to_be_32(0xC0A80A02);
    ip->dst_addr        = rte_cpu_to_be_32(dst_ipv4_host);
    udp->src_port       = rte_cpu_to_be_16(49600);
    udp->dst_port       = rte_cpu_to_be_16(50000);
    udp->dgram_len      = rte_cpu_to_be_16(static_cast<uint16_t>(8 + payload));
    return f;
}

std::vector<uint8_t> arp_frame()
{
    std::vector<uint8_t> f(sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr));
    auto* eth       = reinterpret_cast<rte_ether_hdr*>(f.data());
    eth->dst_addr   = PORT_MAC;
    eth->ether_type = rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP);
    return f;
}

// The cases of the classification benchmark, by argument.
struct classify_case
{
    const char* name;
    std::vector<uint8_t> frame;
};

const std::vector<classify_case>& classify_cases()
{
    static const std::vector<classify_case> cases = {
        {"udp_for_port", udp_frame(0xC0A80A01, IPPROTO_UDP, TAP_PAYLOAD)},
        {"udp_broadcast", udp_frame(0xC0A80AFF, IPPROTO_UDP, TAP_PAYLOAD)},
        {"udp_not_for_port", udp_frame(0xC0A80A07, IPPROTO_UDP, TAP_PAYLOAD)},
        {"icmp", udp_frame(0xC0A80A01, IPPROTO_ICMP, 56)},
        {"arp", arp_frame()},
    };
    return cases;
}

} // namespace

void BM_rx_classify(benchmark::State& state)
{
    const classify_case& c = classify_cases().at(static_cast<size_t>(state.range(0)));
    state.SetLabel(c.name);
    // BURST copies, as a burst of received frames.
    std::vector<std::vector<uint8_t>> frames(BURST, c.frame);
    rx_port_addr port;
    port.ipv4    = PORT_IPV4;
    port.netmask = PORT_NETMASK;
    port.mac     = PORT_MAC;
    size_t i     = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& f = frames[i];
        i                             = (i + 1) % BURST;
        rx_verdict v                  = rx_classify(f.data(), f.size(), port, CKSUMS_GOOD);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rx_classify)->DenseRange(0, 4);

// rte_hash_lookup_data of the flow of a received datagram in a table with
// range(0) flows, as the worker's table (128 entries, 16-byte keys, default
// hash); range(1) = 1 looks up a key that is absent.
void BM_flow_lookup(benchmark::State& state)
{
    const int flows        = static_cast<int>(state.range(0));
    const bool absent      = state.range(1) != 0;
    const std::string name = "bench-rx-tbl-" + std::to_string(flows) + (absent ? "m" : "h");
    struct rte_hash_parameters params;
    std::memset(&params, 0, sizeof(params));
    params.name            = name.c_str();
    params.entries         = 128;
    params.key_len         = sizeof(flow_key);
    params.socket_id       = static_cast<int>(rte_socket_id());
    struct rte_hash* table = rte_hash_create(&params);
    if (table == nullptr) {
        state.SkipWithError("rte_hash_create failed");
        return;
    }
    // Local UDP ports as the port allocator hands them out: downward from 65535.
    std::vector<flow_key> keys;
    for (int i = 0; i < flows; ++i) {
        keys.push_back(make_flow_key(PORT_IPV4, rte_cpu_to_be_16(static_cast<uint16_t>(65535 - i))));
        if (rte_hash_add_key_data(table, &keys.back(), &keys.back()) != 0) {
            state.SkipWithError("rte_hash_add_key_data failed");
            rte_hash_free(table);
            return;
        }
    }
    std::vector<flow_key> probes = keys;
    if (absent) {
        for (flow_key& k : probes)
            k.udp_port = rte_cpu_to_be_16(1000);
    }
    size_t i = 0;
    for (auto _ : state) {
        void* data   = nullptr;
        const int rc = rte_hash_lookup_data(table, &probes[i], &data);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(data);
        i = i + 1 == probes.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
    rte_hash_free(table);
}
BENCHMARK(BM_flow_lookup)->Args({1, 0})->Args({16, 0})->Args({100, 0})->Args({16, 1});

}} // namespace ixo::bench
