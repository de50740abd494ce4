// The frames the transport puts on the wire: Ethernet, ARP, IPv4 and UDP
// headers as DPDK's structs lay them out, and the writers of every frame it
// sends. Plain bytes, no EAL; every writer checks its room before it writes.
// Received frames are read by rx_classify.hpp, the other half of this module.
#pragma once

#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf_core.h>
#include <rte_mbuf_ptype.h>
#include <rte_udp.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ixo { namespace transport { namespace dpdk {

constexpr size_t ETHER_HDR_LEN = sizeof(struct rte_ether_hdr); // 14: no VLAN tag
constexpr size_t ARP_HDR_LEN   = sizeof(struct rte_arp_hdr);   // 28: Ethernet/IPv4 ARP
constexpr size_t IPV4_HDR_LEN  = sizeof(struct rte_ipv4_hdr);  // 20: no options
constexpr size_t UDP_HDR_LEN   = sizeof(struct rte_udp_hdr);   // 8

// Ethernet header plus ARP packet, no padding added.
constexpr size_t ARP_FRAME_SIZE = ETHER_HDR_LEN + ARP_HDR_LEN;
// Ethernet + IPv4 + UDP in front of every payload.
constexpr uint64_t HDR_SIZE_UDP_IPV4 = ETHER_HDR_LEN + IPV4_HDR_LEN + UDP_HDR_LEN;
// The largest UDP payload an IPv4 total length (16 bits) can carry.
constexpr size_t MAX_UDP_PAYLOAD = UINT16_MAX - IPV4_HDR_LEN - UDP_HDR_LEN;

static_assert(ARP_FRAME_SIZE == 42, "an ARP frame is 42 bytes");
static_assert(HDR_SIZE_UDP_IPV4 == 42, "42 header bytes in front of a payload");

// Packet start of a transmit buffer: past the default headroom (128) by as
// much as puts the payload behind the 42 header bytes at the start of a
// cache line. The user's CPU writes the payload, the worker's the headers:
// on lines of their own neither takes the other's line.
constexpr uint16_t TX_DATA_OFF = uint16_t(RTE_PKTMBUF_HEADROOM + (64 - HDR_SIZE_UDP_IPV4 % 64) % 64);
// Data room of transmit buffers beyond the MTU: the headroom up to the
// packet start.
constexpr size_t TX_ROOM_EXTRA = TX_DATA_OFF;
static_assert((TX_DATA_OFF + HDR_SIZE_UDP_IPV4) % 64 == 0, "the transmit payload starts a cache line");

// What the transport acts on in a received Ethernet/IPv4 ARP packet:
// opcode in host order, addresses in network byte order.
struct arp_repr
{
    uint16_t opcode                  = 0;
    struct rte_ether_addr sender_mac = {};
    uint32_t sender_ipv4             = 0;
    uint32_t target_ipv4             = 0;
};

// Reads an ARP header that rx_classify accepted (its length is checked
// there; the hardware and protocol fields are not looked at).
inline arp_repr read_arp(const struct rte_arp_hdr& arp)
{
    arp_repr r;
    r.opcode      = rte_be_to_cpu_16(arp.arp_opcode);
    r.sender_mac  = arp.arp_data.arp_sha;
    r.sender_ipv4 = arp.arp_data.arp_sip;
    r.target_ipv4 = arp.arp_data.arp_tip;
    return r;
}

// Writes at frame the ARP request of a port with src_mac and src_ipv4 for
// target_ipv4 (addresses in network byte order): broadcast, or a unicast
// probe to eth_dst (the MAC the port holds for target_ipv4; the target
// hardware address stays zero, as the kernel's probes have it). Returns the
// frame length, ARP_FRAME_SIZE, or 0 (nothing written) when room is smaller.
size_t write_arp_request(void* frame,
    size_t room,
    const struct rte_ether_addr& src_mac,
    uint32_t src_ipv4,
    uint32_t target_ipv4,
    const struct rte_ether_addr* eth_dst = nullptr);

// Writes at frame the reply of a port with port_mac and port_ipv4 (network
// order) to request, addressed to the requester's hardware and IPv4
// addresses. request may lie inside frame. Returns ARP_FRAME_SIZE, or 0
// (nothing written) when room is smaller.
size_t write_arp_reply(void* frame,
    size_t room,
    const struct rte_arp_hdr& request,
    const struct rte_ether_addr& port_mac,
    uint32_t port_ipv4);

// The packet type the transport gives the ARP frames it sends, so that the
// transmit stage can count them when the port takes them (drivers do not
// read it on transmit).
constexpr uint32_t SENT_ARP_PTYPE = RTE_PTYPE_L2_ETHER_ARP;

// The opcode (host order) of an ARP frame the transport wrote and marked
// with SENT_ARP_PTYPE; 0 for any other frame.
inline uint16_t sent_arp_opcode(const struct rte_mbuf* mbuf)
{
    if (mbuf->packet_type != SENT_ARP_PTYPE || mbuf->data_len < ARP_FRAME_SIZE)
        return 0;
    const auto* frame = static_cast<const uint8_t*>(mbuf->buf_addr) + mbuf->data_off;
    struct rte_ether_hdr eth;
    struct rte_arp_hdr arp;
    std::memcpy(&eth, frame, sizeof(eth));
    if (eth.ether_type != rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP))
        return 0;
    std::memcpy(&arp, frame + ETHER_HDR_LEN, sizeof(arp));
    return rte_be_to_cpu_16(arp.arp_opcode);
}

// Addresses of one datagram; IPv4 addresses and ports in network byte order.
struct udp_endpoints
{
    struct rte_ether_addr src_mac;
    struct rte_ether_addr dst_mac;
    uint32_t src_ipv4;
    uint32_t dst_ipv4;
    uint16_t src_port;
    uint16_t dst_port;
};

// Writes the Ethernet, IPv4 (no options, do not fragment, TTL 64, header
// checksum 0 for the NIC) and UDP (no checksum) headers at frame for the
// payload_size bytes that follow them. Returns HDR_SIZE_UDP_IPV4 +
// payload_size, or 0 (nothing written) when that exceeds room or the payload
// exceeds MAX_UDP_PAYLOAD.
size_t write_udp_headers(void* frame, size_t room, const udp_endpoints& ep, size_t payload_size);

// The same at the packet start of a single-segment mbuf whose payload is
// already at packet start + 42; also sets the offload flags (IPv4 checksum by
// the NIC), the header lengths and the packet lengths. False (nothing
// changed) when the buffer's data room cannot hold the frame.
bool write_udp_headers(struct rte_mbuf* mbuf, const udp_endpoints& ep, size_t payload_size);

// The Internet checksum of the hdr_len bytes of an IPv4 header at hdr (any
// alignment), its checksum field taken as it stands, ready to be stored in
// that field. A header whose checksum is right gives 0.
uint16_t ipv4_hdr_cksum(const void* hdr, size_t hdr_len);

// For a port without IPv4 checksum offload: writes the IPv4 header checksum
// of every frame of frames[0, n) that asks the NIC for it (RTE_MBUF_F_TX_IP_CKSUM,
// as write_udp_headers sets it) and clears that request. Frames too short
// for their IPv4 header are left alone. One pass over a burst.
void write_ipv4_cksums(struct rte_mbuf* const* frames, unsigned n);

}}} // namespace ixo::transport::dpdk
