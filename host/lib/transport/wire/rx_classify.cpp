#include "transport/wire/rx_classify.hpp"
#include <rte_byteorder.h>
#include <rte_mbuf_core.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstring>

namespace ixo { namespace transport { namespace dpdk {

namespace {

// Frames may start at any address (fuzzers, raw buffers): headers are copied
// out rather than read in place.
template <typename hdr_t>
hdr_t read_hdr(const uint8_t* bytes)
{
    hdr_t hdr;
    std::memcpy(&hdr, bytes, sizeof(hdr));
    return hdr;
}

rx_verdict drop(rx_drop reason)
{
    rx_verdict v;
    v.kind   = rx_kind::drop;
    v.reason = reason;
    return v;
}

// IPv4 header flags and fragment offset: more-fragments bit and offset.
constexpr uint16_t IPV4_MF_AND_OFFSET = RTE_IPV4_HDR_MF_FLAG | RTE_IPV4_HDR_OFFSET_MASK;
constexpr uint8_t IPV4_VERSION        = 4;

} // namespace

rx_verdict rx_classify(
    const uint8_t* bytes, size_t len, const rx_port_addr& port, uint64_t ol_flags, bool sw_ip_cksum)
{
    if (bytes == nullptr || len < ETHER_HDR_LEN)
        return drop(rx_drop::truncated);
    const auto eth = read_hdr<struct rte_ether_hdr>(bytes);
    if (!rx_is_for_port_mac(eth.dst_addr, port.mac))
        return drop(rx_drop::foreign_mac);
    const uint16_t ether_type = rte_be_to_cpu_16(eth.ether_type);

    if (ether_type == RTE_ETHER_TYPE_ARP) {
        if (len < ARP_FRAME_SIZE)
            return drop(rx_drop::truncated);
        rx_verdict v;
        v.kind = rx_kind::arp;
        return v;
    }
    if (ether_type != RTE_ETHER_TYPE_IPV4)
        return drop(rx_drop::not_ip);

    // The NIC's verdict on the header checksum comes first.
    switch (ol_flags & RTE_MBUF_F_RX_IP_CKSUM_MASK) {
        case RTE_MBUF_F_RX_IP_CKSUM_BAD: return drop(rx_drop::bad_cksum);
        case RTE_MBUF_F_RX_IP_CKSUM_NONE: return drop(rx_drop::missing_cksum);
        default: break;
    }

    if (len < ETHER_HDR_LEN + IPV4_HDR_LEN)
        return drop(rx_drop::truncated);
    const auto ip = read_hdr<struct rte_ipv4_hdr>(bytes + ETHER_HDR_LEN);
    // A NIC leaves malformed headers "unknown": the header itself must be
    // sound before any of its fields means anything.
    if ((ip.version_ihl >> 4) != IPV4_VERSION)
        return drop(rx_drop::bad_ip_version);
    const size_t ip_hdr_len = size_t(ip.version_ihl & RTE_IPV4_HDR_IHL_MASK) * 4;
    // A header shorter than its fixed part is malformed, not one with options.
    if (ip_hdr_len < IPV4_HDR_LEN)
        return drop(rx_drop::bad_ihl);
    const size_t total_len = rte_be_to_cpu_16(ip.total_length);
    if (total_len < ip_hdr_len || total_len > len - ETHER_HDR_LEN)
        return drop(rx_drop::bad_ip_len);
    // Without the NIC's verdict, the header checks out or is bad: total_len
    // bounds the header's length within the frame.
    if (sw_ip_cksum && (ol_flags & RTE_MBUF_F_RX_IP_CKSUM_MASK) == RTE_MBUF_F_RX_IP_CKSUM_UNKNOWN
        && ipv4_hdr_cksum(bytes + ETHER_HDR_LEN, ip_hdr_len) != 0)
        return drop(rx_drop::bad_cksum);

    if (!rx_is_for_port(ip.dst_addr, port.ipv4, port.netmask))
        return drop(rx_drop::not_for_us);
    if (ip.next_proto_id != IPPROTO_UDP)
        return drop(rx_drop::not_udp);
    // With options the UDP header would not be at offset 34; a fragment's
    // payload is not a whole datagram.
    if (ip_hdr_len != IPV4_HDR_LEN || (rte_be_to_cpu_16(ip.fragment_offset) & IPV4_MF_AND_OFFSET) != 0)
        return drop(rx_drop::ip_opts_frag);

    // From here on the IPv4 datagram, not the frame, bounds what is read:
    // bytes after total_len are Ethernet padding or garbage.
    constexpr size_t udp_offset = ETHER_HDR_LEN + IPV4_HDR_LEN;
    if (total_len < IPV4_HDR_LEN + UDP_HDR_LEN)
        return drop(rx_drop::truncated);
    const auto udp       = read_hdr<struct rte_udp_hdr>(bytes + udp_offset);
    const size_t udp_len = rte_be_to_cpu_16(udp.dgram_len);
    if (udp_len < UDP_HDR_LEN || udp_len > total_len - IPV4_HDR_LEN)
        return drop(rx_drop::bad_udp_len);
    // A zero UDP checksum means the sender computed none.
    if ((ol_flags & RTE_MBUF_F_RX_L4_CKSUM_MASK) == RTE_MBUF_F_RX_L4_CKSUM_BAD && udp.dgram_cksum != 0)
        return drop(rx_drop::bad_l4_cksum);

    rx_verdict v;
    v.kind           = rx_kind::udp;
    v.payload_offset = udp_offset + UDP_HDR_LEN;
    v.payload_len    = udp_len - UDP_HDR_LEN;
    // A broadcast datagram is looked up under the port's own address.
    v.key = make_flow_key(port.ipv4, udp.dst_port);
    return v;
}

rx_verdict rx_classify(struct rte_mbuf* mbuf, const rx_port_addr& port, bool sw_ip_cksum)
{
    // Headers and payload are read from the first segment only.
    if (mbuf->nb_segs != 1)
        return drop(rx_drop::multi_seg);
    const auto* bytes = static_cast<const uint8_t*>(mbuf->buf_addr) + mbuf->data_off;
    rx_verdict v      = rx_classify(bytes, mbuf->data_len, port, mbuf->ol_flags, sw_ip_cksum);
    if (v.kind == rx_kind::udp) {
        const size_t frame_len = v.payload_offset + v.payload_len; // <= data_len
        mbuf->data_len         = uint16_t(frame_len);
        mbuf->pkt_len          = uint32_t(frame_len);
    }
    return v;
}

}}} // namespace ixo::transport::dpdk
