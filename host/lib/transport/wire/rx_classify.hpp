// The receive half of the wire module: the verdict on one received Ethernet
// frame from its bytes and the NIC's checksum flags, so the checks run (and
// are tested and fuzzed) without an EAL. Nothing is read beyond len bytes.
#pragma once

#include "transport/wire/wire.hpp"
#include <cstddef>
#include <cstdint>

struct rte_mbuf;

namespace ixo { namespace transport { namespace dpdk {

// Key of the receive table: every byte takes part in hashing and comparison,
// so the reserved fields must stay zero.
struct flow_key
{
    uint64_t reserved0 = 0;
    uint32_t ipv4      = 0; // port address, network byte order
    uint16_t reserved1 = 0;
    uint16_t udp_port  = 0; // local UDP port, network byte order
};
static_assert(sizeof(flow_key) == 16, "the receive table's key length is 16");

inline flow_key make_flow_key(uint32_t ipv4, uint16_t udp_port)
{
    flow_key key;
    key.ipv4     = ipv4;
    key.udp_port = udp_port;
    return key;
}

enum class rx_kind : uint8_t {
    arp,  // Ethernet + full ARP header present at offset 14
    udp,  // a UDP datagram for the port; payload and key are set
    drop, // release the frame; reason says why
};

enum class rx_drop : uint8_t {
    none,
    truncated,      // shorter than the headers its EtherType needs
    foreign_mac,    // destination MAC neither the port's nor broadcast
    not_ip,         // neither IPv4 nor ARP (VLAN, IPv6, ...): silent
    bad_cksum,      // NIC says the IPv4 checksum is wrong
    missing_cksum,  // NIC says there is no IPv4 checksum
    bad_ip_version, // IPv4 EtherType, but the version field is not 4
    bad_ihl,        // IPv4 header length below 20 bytes (IHL below 5)
    bad_ip_len,     // IPv4 total length beyond the frame or below its header
    not_for_us,     // neither the port's address nor its subnet's or the limited broadcast: silent
    not_udp,        // another IP protocol (ICMP, ...): silent
    ip_opts_frag,   // IPv4 header with options (longer than 20) or a fragment
    bad_udp_len,    // UDP length below 8 or beyond the IPv4 total length
    bad_l4_cksum,   // NIC says the UDP checksum (not zero: present) is wrong
    multi_seg,      // packet buffer of more than one segment
};

struct rx_verdict
{
    rx_kind kind          = rx_kind::drop;
    rx_drop reason        = rx_drop::none;
    size_t payload_offset = 0; // udp: first payload byte (always 42)
    size_t payload_len    = 0; // udp: UDP length - 8, inside the IPv4 datagram
    flow_key key;              // udp: (port address, destination port)
};

// The addresses a port receives for, as the classifier compares them:
// IPv4 address and netmask in network byte order, and the port's MAC.
struct rx_port_addr
{
    uint32_t ipv4             = 0;
    uint32_t netmask          = 0;
    struct rte_ether_addr mac = {};
};

// Classifies the frame bytes[0, len) received on a port with the addresses
// port. A frame whose destination MAC is neither the port's nor broadcast is
// dropped first (the NIC may pass on frames for other hosts: a promiscuous
// device, a tap). ol_flags are the packet buffer's offload flags: the NIC's
// IPv4 checksum state (bad or none: dropped) and its UDP checksum state
// (bad: dropped, unless the datagram carries no checksum); 0 means both
// unknown, which the other checks decide. With sw_ip_cksum (a port without
// receive checksum offload) an unknown IPv4 checksum state is settled by
// checking the header's checksum here: wrong is bad_cksum. UDP checksums are
// never checked here (a veth peer's are not final).
rx_verdict rx_classify(const uint8_t* bytes,
    size_t len,
    const rx_port_addr& port,
    uint64_t ol_flags = 0,
    bool sw_ip_cksum  = false);

// Classifies the packet buffer's frame with its own offload flags. For a UDP
// verdict the buffer is cut to the datagram (Ethernet padding after it is
// dropped), so its data length is 42 + payload_len. A buffer of more than one
// segment is dropped.
rx_verdict rx_classify(struct rte_mbuf* mbuf, const rx_port_addr& port, bool sw_ip_cksum = false);

// True if dst (network order) is the port's address, the broadcast address
// of its subnet (its host bits all set), or the limited broadcast
// 255.255.255.255, which the kernel too delivers to a socket bound to the
// port. The host part of another network is not the port's broadcast.
inline bool rx_is_for_port(uint32_t dst, uint32_t ipv4, uint32_t netmask)
{
    return dst == ipv4 || dst == (ipv4 | ~netmask) || dst == UINT32_MAX;
}

// True if the frame's destination MAC is the port's or broadcast.
inline bool rx_is_for_port_mac(const struct rte_ether_addr& dst, const struct rte_ether_addr& port_mac)
{
    return rte_is_same_ether_addr(&dst, &port_mac) || rte_is_broadcast_ether_addr(&dst);
}

}}} // namespace ixo::transport::dpdk
