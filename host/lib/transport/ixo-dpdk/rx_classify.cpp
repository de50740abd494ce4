#include "transport/ixo-dpdk/rx_classify.hpp"
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_udp.h>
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

} // namespace

rx_verdict rx_classify(
    const uint8_t* bytes, size_t len, uint32_t ipv4, uint32_t netmask, ip_cksum_state cksum)
{
    static_assert(sizeof(struct rte_ether_hdr) == ETHER_HDR_LEN, "Ethernet header");
    static_assert(sizeof(struct rte_ipv4_hdr) == IPV4_HDR_LEN, "IPv4 header");
    static_assert(sizeof(struct rte_udp_hdr) == UDP_HDR_LEN, "UDP header");

    if (bytes == nullptr || len < ETHER_HDR_LEN)
        return drop(rx_drop::truncated);
    const auto eth = read_hdr<struct rte_ether_hdr>(bytes);
    const uint16_t ether_type = rte_be_to_cpu_16(eth.ether_type);

    if (ether_type == RTE_ETHER_TYPE_ARP) {
        if (len < ETHER_HDR_LEN + ARP_HDR_LEN)
            return drop(rx_drop::truncated);
        rx_verdict v;
        v.kind = rx_kind::arp;
        return v;
    }
    if (ether_type != RTE_ETHER_TYPE_IPV4)
        return drop(rx_drop::not_ip);

    // The NIC's verdict on the header checksum comes first.
    if (cksum == ip_cksum_state::bad)
        return drop(rx_drop::bad_cksum);
    if (cksum == ip_cksum_state::none)
        return drop(rx_drop::missing_cksum);

    if (len < ETHER_HDR_LEN + IPV4_HDR_LEN)
        return drop(rx_drop::truncated);
    const auto ip = read_hdr<struct rte_ipv4_hdr>(bytes + ETHER_HDR_LEN);
    if (!rx_is_for_port(ip.dst_addr, ipv4, netmask))
        return drop(rx_drop::not_for_us);
    if (ip.next_proto_id != IPPROTO_UDP)
        return drop(rx_drop::not_udp);
    // With options the UDP header would not be at offset 34; a fragment's
    // payload is not a whole datagram.
    if ((ip.version_ihl & RTE_IPV4_HDR_IHL_MASK) != IPV4_HDR_LEN / 4
        || (rte_be_to_cpu_16(ip.fragment_offset) & IPV4_MF_AND_OFFSET) != 0)
        return drop(rx_drop::ip_opts_frag);

    constexpr size_t udp_offset = ETHER_HDR_LEN + IPV4_HDR_LEN;
    if (len < udp_offset + UDP_HDR_LEN)
        return drop(rx_drop::truncated);
    const auto udp = read_hdr<struct rte_udp_hdr>(bytes + udp_offset);
    const size_t udp_len = rte_be_to_cpu_16(udp.dgram_len);
    if (udp_len < UDP_HDR_LEN || udp_len > len - udp_offset)
        return drop(rx_drop::bad_udp_len);

    rx_verdict v;
    v.kind           = rx_kind::udp;
    v.payload_offset = udp_offset + UDP_HDR_LEN;
    v.payload_len    = udp_len - UDP_HDR_LEN;
    // A broadcast datagram is looked up under the port's own address.
    v.key = make_flow_key(ipv4, udp.dst_port);
    return v;
}

}}} // namespace ixo::transport::dpdk
