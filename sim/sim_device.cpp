/*
 * Plays a remote network device inside the receive path of a DPDK port. Once install has hooked
 * rx_callback onto the queue, the polling thread's receive bursts pass through it, and _process
 * rewrites the burst in place: answers stay in the packet array, the rest is freed. If the source
 * is on, _source then fills the room left in the same array with generated datagrams. Template,
 * pacing and flow state carry over from burst to burst without locks, so a single thread has to do
 * the polling.
 */
#include "sim_device.hpp"
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_udp.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ixo { namespace sim {

namespace {

// Also the offset of the UDP payload in a frame: 14 + 20 + 8 bytes, which assumes an IPv4 header
// without options.
constexpr size_t HDRS = sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr) + sizeof(rte_udp_hdr);
static_assert(HDRS == 42, "Ethernet, IPv4 and UDP headers");
// An Ethernet frame holding an IPv4 ARP packet.
constexpr size_t ARP_FRAME = sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr);

// Turns the ARP request in frame into the device's reply, in place.
void arp_reply_in_place(struct rte_ether_hdr* eth, const struct rte_ether_addr& mac, uint32_t ipv4)
{
    auto* arp                         = reinterpret_cast<struct rte_arp_hdr*>(eth + 1);
    // The sender fields are overwritten below, so the asker's addresses are copied out first.
    const struct rte_ether_addr asker = arp->arp_data.arp_sha;
    const uint32_t asker_ip           = arp->arp_data.arp_sip;
    eth->dst_addr                     = asker;
    eth->src_addr                     = mac;
    arp->arp_opcode                   = rte_cpu_to_be_16(RTE_ARP_OP_REPLY);
    arp->arp_data.arp_tha             = asker;
    arp->arp_data.arp_tip             = asker_ip;
    arp->arp_data.arp_sha             = mac;
    arp->arp_data.arp_sip             = ipv4;
}

// A plain load and store is enough because there is one writer, and it avoids an atomic
// read-modify-write. A second writing thread would lose counts; readers on other threads still see
// whole values.
void bump(std::atomic<uint64_t>& c, uint64_t n = 1)
{
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

} // namespace

void sim_device::install(uint16_t port_id)
{
    // The port keeps this raw pointer and hands it back as arg on each burst.
    if (rte_eth_add_rx_callback(port_id, 0, &sim_device::rx_callback, this) == nullptr)
        throw std::runtime_error("rte_eth_add_rx_callback failed");
}

// The return value replaces the burst's packet count, so the application sees what _process left
// in pkts rather than what came off the ring.
uint16_t sim_device::rx_callback(
    uint16_t, uint16_t, struct rte_mbuf* pkts[], uint16_t nb_pkts, uint16_t max_pkts, void* arg)
{
    auto* dev = static_cast<sim_device*>(arg);
    // An empty poll costs the device nothing; timing it would.
    if (nb_pkts == 0 && dev->source_to.load(std::memory_order_relaxed) == 0) {
        // Forgetting the port makes the next paced burst take a new time origin, even on the same
        // UDP port. Otherwise the idle time would count as frames owed and come out as a flood.
        dev->_paced_to = 0;
        return 0;
    }
    const uint64_t t0 = rte_rdtsc();
    const uint16_t n  = dev->_process(pkts, nb_pkts, max_pkts);
    bump(dev->cycles, rte_rdtsc() - t0);
    return n;
}

uint16_t sim_device::_process(struct rte_mbuf* pkts[], uint16_t nb_pkts, uint16_t max_pkts)
{
    // At least one element, because nb_pkts is 0 when only the source has work.
    struct rte_mbuf* drop[RTE_MAX(nb_pkts, 1)];
    uint16_t ndrop = 0, out = 0;
    uint64_t sunk_now = 0, sunk_bytes_now = 0;
    for (uint16_t i = 0; i < nb_pkts; ++i) {
        struct rte_mbuf* m = pkts[i];
        const size_t len   = rte_pktmbuf_data_len(m);
        auto* eth          = rte_pktmbuf_mtod(m, struct rte_ether_hdr*);
        if (len >= ARP_FRAME && eth->ether_type == rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP)) {
            auto* arp = reinterpret_cast<struct rte_arp_hdr*>(eth + 1);
            if (arp->arp_opcode == rte_cpu_to_be_16(RTE_ARP_OP_REQUEST) && arp->arp_data.arp_tip == ipv4) {
                // The reply is written over the request: no copy.
                arp_reply_in_place(eth, mac, ipv4);
                // The reply is cut to 14 + 28 = 42 bytes, so any padding on the request is
                // dropped.
                m->data_len = m->pkt_len = ARP_FRAME;
                // The mbuf comes straight from the transmit side; its transmit flags must not be
                // read as receive flags.
                m->ol_flags              = 0;
                // out never passes i, so compacting into pkts cannot overwrite a frame not yet
                // examined: if frame 0 is sunk and frame 1 answered, frame 1 moves to slot 0.
                pkts[out++]              = m;
                bump(arp_replies);
                continue;
            }
        } else if (len >= HDRS && eth->ether_type == rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4)) {
            auto* ip  = reinterpret_cast<struct rte_ipv4_hdr*>(eth + 1);
            auto* udp = reinterpret_cast<struct rte_udp_hdr*>(ip + 1);
            if (ip->dst_addr == ipv4 && ip->next_proto_id == IPPROTO_UDP && udp->dst_port == udp_port) {
                if (mode.load(std::memory_order_relaxed) == sim_mode::sink) {
                    ++sunk_now;
                    // dgram_len includes the 8-byte UDP header: 8008 counts as 8000 payload bytes.
                    sunk_bytes_now += rte_be_to_cpu_16(udp->dgram_len) - sizeof(rte_udp_hdr);
                    drop[ndrop++] = m;
                    continue;
                }
                // Echo: the same buffer goes back with the addresses swapped.
                // The headers are packed: swap through copies.
                const struct rte_ether_addr src_mac = eth->src_addr;
                eth->src_addr                       = eth->dst_addr;
                eth->dst_addr                       = src_mac;
                const uint32_t src_ip               = ip->src_addr;
                ip->src_addr                        = ip->dst_addr;
                ip->dst_addr                        = src_ip;
                const uint16_t src_port             = udp->src_port;
                udp->src_port                       = udp->dst_port;
                udp->dst_port                       = src_port;
                // Reports the IPv4 checksum as good without computing it, since the sender may
                // have left it to the offload.
                m->ol_flags                         = RTE_MBUF_F_RX_IP_CKSUM_GOOD;
                pkts[out++]                         = m;
                bump(echoed);
                continue;
            }
        }
        // Also reached by ARP frames that are not requests for this address, and by UDP to another
        // port.
        bump(other);
        drop[ndrop++] = m;
    }
    if (ndrop > 0)
        rte_pktmbuf_free_bulk(drop, ndrop);
    if (sunk_now > 0) {
        bump(sunk, sunk_now);
        bump(sunk_bytes, sunk_bytes_now);
    }
    const uint16_t to = source_to.load(std::memory_order_relaxed);
    // Answers come first; the source gets only the slots left over.
    if (to != 0 && out < max_pkts)
        out = _source(pkts, out, max_pkts, to);
    return out;
}

uint16_t sim_device::_source(struct rte_mbuf* pkts[], uint16_t out, uint16_t max_pkts, uint16_t to)
{
    // The template is rebuilt only when the port changes, so its addresses and lengths are those
    // in force at that moment. _tmpl_to starts at 0, which is never a live port here, so the first
    // call builds it.
    if (to != _tmpl_to) {
        auto* eth = reinterpret_cast<struct rte_ether_hdr*>(_tmpl);
        auto* ip  = reinterpret_cast<struct rte_ipv4_hdr*>(eth + 1);
        auto* udp = reinterpret_cast<struct rte_udp_hdr*>(ip + 1);
        std::memset(_tmpl, 0, sizeof(_tmpl));
        eth->dst_addr       = source_mac;
        eth->src_addr       = mac;
        eth->ether_type     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
        ip->version_ihl     = RTE_IPV4_VHL_DEF;
        // 28 is the IPv4 and UDP headers: a payload of 8000 gives 8028 here and 8008 in dgram_len.
        ip->total_length    = rte_cpu_to_be_16(static_cast<uint16_t>(source_payload + 28));
        ip->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG);
        ip->time_to_live    = 64;
        ip->next_proto_id   = IPPROTO_UDP;
        ip->src_addr        = ipv4;
        ip->dst_addr        = source_ipv4;
        // Must follow the other IPv4 fields and needs the checksum field still zero from the
        // memset.
        ip->hdr_checksum    = rte_ipv4_cksum(ip);
        udp->src_port       = udp_port;
        udp->dst_port       = to;
        udp->dgram_len      = rte_cpu_to_be_16(static_cast<uint16_t>(source_payload + 8));
        _tmpl_to            = to;
    }
    uint16_t n          = static_cast<uint16_t>(max_pkts - out);
    const uint64_t rate = source_rate_fps.load(std::memory_order_relaxed);
    if (rate != 0) {
        const uint64_t now = rte_rdtsc();
        if (to != _paced_to) {
            _paced_to   = to;
            _paced_tsc0 = now;
            _paced_seq0 = _next_seq;
        }
        // Floating point keeps cycles times rate from overflowing 64 bits. At 1,000,000 frames per
        // second, 50 microseconds after the start, 50 frames are due; with 30 sent, 20 are owed.
        const double due = static_cast<double>(now - _paced_tsc0) * static_cast<double>(rate)
            / static_cast<double>(rte_get_tsc_hz());
        // The min stops the unsigned subtraction from wrapping when more was sent than is due, as
        // after a lowered rate.
        const uint64_t owed =
            static_cast<uint64_t>(due) - std::min(static_cast<uint64_t>(due), _next_seq - _paced_seq0);
        // Frames that do not fit stay owed, because _next_seq advances only for frames really
        // built.
        n = static_cast<uint16_t>(std::min<uint64_t>(n, owed));
        if (n == 0)
            return out;
    }
    const uint16_t flows = source_flows.load(std::memory_order_relaxed);
    // The allocation is all or nothing, and a failure leaves _next_seq untouched, so the receiver
    // sees no gap in the numbering.
    if (rte_pktmbuf_alloc_bulk(source_pool, pkts + out, n) != 0)
        return out; // pool empty: nothing this burst
    // Frame seq goes to UDP port to + seq % flows: a counter that turns
    // with the sequence, set by one division when the flow count changes.
    if (flows != _flows_seen) {
        _flows_seen = flows;
        // With _next_seq at 10 and 4 flows, the next frame goes to flow 2.
        _next_flow  = flows > 1 ? static_cast<uint16_t>(_next_seq % flows) : 0;
    }
    const uint16_t base = rte_be_to_cpu_16(to);
    for (uint16_t i = 0; i < n; ++i) {
        struct rte_mbuf* m = pkts[out + i];
        uint8_t* data      = rte_pktmbuf_mtod(m, uint8_t*);
        std::memcpy(data, _tmpl, HDRS);
        const uint64_t seq = _next_seq++;
        if (flows > 1) {
            auto* udp     = reinterpret_cast<struct rte_udp_hdr*>(data + HDRS - sizeof(struct rte_udp_hdr));
            // The addition is done in host order. The IPv4 checksum does not cover the port, so
            // the template's value stays valid.
            udp->dst_port = rte_cpu_to_be_16(static_cast<uint16_t>(base + _next_flow));
            if (++_next_flow == flows)
                _next_flow = 0;
        }
        // Copied in host byte order, with memcpy because offset 42 is not 8-byte aligned. The
        // payload must have room for 16 bytes: this number and the stamp.
        std::memcpy(data + HDRS, &seq, sizeof(seq)); // sequence number first
        m->data_len = m->pkt_len = static_cast<uint32_t>(HDRS + source_payload);
        m->ol_flags              = RTE_MBUF_F_RX_IP_CKSUM_GOOD | RTE_MBUF_F_RX_L4_CKSUM_GOOD;
    }
    // Then when it reached the worker: the whole burst does as the burst
    // returns, so one TSC read stamps every frame of it.
    const uint64_t stamp = rte_rdtsc();
    for (uint16_t i = 0; i < n; ++i)
        std::memcpy(
            rte_pktmbuf_mtod_offset(pkts[out + i], uint8_t*, HDRS + sizeof(uint64_t)), &stamp, sizeof(stamp));
    bump(sourced, n);
    return static_cast<uint16_t>(out + n);
}

}} // namespace ixo::sim
