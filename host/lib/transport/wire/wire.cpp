#include "transport/wire/wire.hpp"
#include <rte_byteorder.h>
#include <netinet/in.h>
#include <cstddef>
#include <cstring>

namespace ixo { namespace transport { namespace dpdk {

namespace {

constexpr uint8_t IPV4_VERSION_IHL = 0x45; // version 4, 5 words of header
constexpr uint8_t IPV4_TTL         = 64;

// The headers are composed on the stack and copied out: frames may sit at
// any address, and a request being answered may lie inside the frame.
struct arp_frame
{
    struct rte_ether_hdr eth;
    struct rte_arp_hdr arp;
};
static_assert(sizeof(arp_frame) == ARP_FRAME_SIZE, "ARP frame layout");

struct udp_frame_hdr
{
    struct rte_ether_hdr eth;
    struct rte_ipv4_hdr ip;
    struct rte_udp_hdr udp;
};
static_assert(sizeof(udp_frame_hdr) == HDR_SIZE_UDP_IPV4, "UDP frame header layout");

// Stores value at frame + offset, whatever the alignment.
template <typename T>
inline void put(uint8_t* frame, size_t offset, const T& value)
{
    std::memcpy(frame + offset, &value, sizeof(value));
}

size_t write_arp(void* frame,
    size_t room,
    const struct rte_ether_addr& eth_dst,
    uint16_t opcode,
    const struct rte_ether_addr& sha,
    uint32_t sip,
    const struct rte_ether_addr& tha,
    uint32_t tip)
{
    if (frame == nullptr || room < ARP_FRAME_SIZE)
        return 0;
    arp_frame f;
    f.eth.dst_addr         = eth_dst;
    f.eth.src_addr         = sha;
    f.eth.ether_type       = rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP);
    f.arp.arp_hardware     = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    f.arp.arp_protocol     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    f.arp.arp_hlen         = RTE_ETHER_ADDR_LEN;
    f.arp.arp_plen         = sizeof(uint32_t);
    f.arp.arp_opcode       = rte_cpu_to_be_16(opcode);
    f.arp.arp_data.arp_sha = sha;
    f.arp.arp_data.arp_sip = sip;
    f.arp.arp_data.arp_tha = tha;
    f.arp.arp_data.arp_tip = tip;
    std::memcpy(frame, &f, sizeof(f));
    return ARP_FRAME_SIZE;
}

} // namespace

size_t write_arp_request(void* frame,
    size_t room,
    const struct rte_ether_addr& src_mac,
    uint32_t src_ipv4,
    uint32_t target_ipv4,
    const struct rte_ether_addr* eth_dst)
{
    struct rte_ether_addr dst;
    if (eth_dst != nullptr)
        rte_ether_addr_copy(eth_dst, &dst);
    else
        std::memset(&dst, 0xff, sizeof(dst));
    const struct rte_ether_addr unknown = {};
    return write_arp(frame, room, dst, RTE_ARP_OP_REQUEST, src_mac, src_ipv4, unknown, target_ipv4);
}

size_t write_arp_reply(void* frame,
    size_t room,
    const struct rte_arp_hdr& request,
    const struct rte_ether_addr& port_mac,
    uint32_t port_ipv4)
{
    // Read before anything is written: the request may lie inside frame.
    const struct rte_ether_addr requester_mac = request.arp_data.arp_sha;
    const uint32_t requester_ipv4             = request.arp_data.arp_sip;
    return write_arp(
        frame, room, requester_mac, RTE_ARP_OP_REPLY, port_mac, port_ipv4, requester_mac, requester_ipv4);
}

size_t write_udp_headers(void* frame, size_t room, const udp_endpoints& ep, size_t payload_size)
{
    if (frame == nullptr || payload_size > MAX_UDP_PAYLOAD || room < HDR_SIZE_UDP_IPV4
        || payload_size > room - HDR_SIZE_UDP_IPV4)
        return 0;
    // Each field stored straight into the frame, at its place in the DPDK
    // structs: a header built on the stack and copied over would be read
    // back in wide loads right behind its narrow stores, which the CPU
    // cannot forward and waits for on every frame.
    auto* p = static_cast<uint8_t*>(frame);
    put(p, offsetof(udp_frame_hdr, eth.dst_addr), ep.dst_mac);
    put(p, offsetof(udp_frame_hdr, eth.src_addr), ep.src_mac);
    put(p, offsetof(udp_frame_hdr, eth.ether_type), rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4));
    put(p, offsetof(udp_frame_hdr, ip.version_ihl), IPV4_VERSION_IHL);
    put(p, offsetof(udp_frame_hdr, ip.type_of_service), uint8_t(0));
    put(p, offsetof(udp_frame_hdr, ip.total_length),
        rte_cpu_to_be_16(uint16_t(payload_size + IPV4_HDR_LEN + UDP_HDR_LEN)));
    put(p, offsetof(udp_frame_hdr, ip.packet_id), uint16_t(0));
    put(p, offsetof(udp_frame_hdr, ip.fragment_offset), rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG));
    put(p, offsetof(udp_frame_hdr, ip.time_to_live), IPV4_TTL);
    put(p, offsetof(udp_frame_hdr, ip.next_proto_id), uint8_t(IPPROTO_UDP));
    put(p, offsetof(udp_frame_hdr, ip.hdr_checksum), uint16_t(0)); // the NIC fills it in
    put(p, offsetof(udp_frame_hdr, ip.src_addr), ep.src_ipv4);
    put(p, offsetof(udp_frame_hdr, ip.dst_addr), ep.dst_ipv4);
    put(p, offsetof(udp_frame_hdr, udp.src_port), ep.src_port);
    put(p, offsetof(udp_frame_hdr, udp.dst_port), ep.dst_port);
    put(p, offsetof(udp_frame_hdr, udp.dgram_len), rte_cpu_to_be_16(uint16_t(payload_size + UDP_HDR_LEN)));
    put(p, offsetof(udp_frame_hdr, udp.dgram_cksum), uint16_t(0)); // no UDP checksum
    return HDR_SIZE_UDP_IPV4 + payload_size;
}

bool write_udp_headers(struct rte_mbuf* mbuf, const udp_endpoints& ep, size_t payload_size)
{
    const size_t room = mbuf->buf_len > mbuf->data_off ? size_t(mbuf->buf_len - mbuf->data_off) : 0;
    char* start       = static_cast<char*>(mbuf->buf_addr) + mbuf->data_off;
    const size_t len  = write_udp_headers(start, room, ep, payload_size);
    if (len == 0)
        return false;
    mbuf->ol_flags = RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_IP_CKSUM;
    mbuf->l2_len   = ETHER_HDR_LEN;
    mbuf->l3_len   = IPV4_HDR_LEN;
    mbuf->l4_len   = UDP_HDR_LEN;
    mbuf->data_len = uint16_t(len);
    mbuf->pkt_len  = uint32_t(len);
    return true;
}

uint16_t ipv4_hdr_cksum(const void* hdr, size_t hdr_len)
{
    // One's complement sums do not depend on byte order: words are summed
    // as they lie in memory and the result is stored the same way.
    const auto* bytes = static_cast<const uint8_t*>(hdr);
    uint32_t sum      = 0;
    size_t i          = 0;
    for (; i + 1 < hdr_len; i += 2) {
        uint16_t word;
        std::memcpy(&word, bytes + i, sizeof(word));
        sum += word;
    }
    if (i < hdr_len) { // an odd length (never for a valid header)
        uint16_t word = 0;
        std::memcpy(&word, bytes + i, 1);
        sum += word;
    }
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void write_ipv4_cksums(struct rte_mbuf* const* frames, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        struct rte_mbuf* m = frames[i];
        if ((m->ol_flags & RTE_MBUF_F_TX_IP_CKSUM) == 0)
            continue;
        const size_t l3_len = m->l3_len != 0 ? m->l3_len : IPV4_HDR_LEN;
        const size_t l2_len = m->l2_len != 0 ? m->l2_len : ETHER_HDR_LEN;
        if (m->data_len < l2_len + l3_len)
            continue;
        auto* ip            = static_cast<uint8_t*>(m->buf_addr) + m->data_off + l2_len;
        const uint16_t zero = 0;
        std::memcpy(ip + offsetof(struct rte_ipv4_hdr, hdr_checksum), &zero, sizeof(zero));
        const uint16_t cksum = ipv4_hdr_cksum(ip, l3_len);
        std::memcpy(ip + offsetof(struct rte_ipv4_hdr, hdr_checksum), &cksum, sizeof(cksum));
        m->ol_flags &= ~RTE_MBUF_F_TX_IP_CKSUM;
    }
}

}}} // namespace ixo::transport::dpdk
