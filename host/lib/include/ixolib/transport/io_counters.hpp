// Where the frames of an I/O service went: a read-only snapshot of the
// counters its worker keeps, by field or by name. A program takes one with
// get_counters(service) and logs its own losses.
#pragma once

#include <ixolib/transport/io_service.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// name, description. One counter per drop reason, so that every frame the
// worker took from a port is accounted for.
#define IXO_DPDK_IO_COUNTERS(X)                                                                              \
    X(rx_frames, "frames received from the ports")                                                           \
    X(rx_delivered, "datagrams delivered to a client")                                                       \
    X(rx_released, "received frames returned by clients")                                                    \
    X(tx_frames, "frames sent: to send callbacks, or flushed at disconnect")                                 \
    X(arp_received, "ARP frames received")                                                                   \
    X(arp_replies, "ARP replies sent (taken by the port)")                                                   \
    X(arp_requests, "ARP requests sent (taken by the port)")                                                 \
    X(drop_multi_seg, "dropped: multi-segment frame")                                                        \
    X(drop_truncated, "dropped: runt or truncated headers")                                                  \
    X(drop_foreign_mac, "dropped: destination MAC neither the port's nor broadcast")                         \
    X(drop_not_ip, "dropped: neither IPv4 nor ARP")                                                          \
    X(drop_bad_cksum, "dropped: bad IP checksum")                                                            \
    X(drop_missing_cksum, "dropped: missing IP checksum")                                                    \
    X(drop_not_for_us, "dropped: not addressed to the port")                                                 \
    X(drop_not_udp, "dropped: not UDP")                                                                      \
    X(drop_ip_opts_frag, "dropped: IPv4 options or fragment")                                                \
    X(drop_bad_udp_len, "dropped: bad UDP length")                                                           \
    X(drop_bad_ip_version, "dropped: IPv4 EtherType, version not 4")                                         \
    X(drop_bad_ihl, "dropped: IPv4 header length below 20 bytes")                                            \
    X(drop_bad_ip_len, "dropped: IPv4 total length beyond the frame or header")                              \
    X(drop_bad_l4_cksum, "dropped: bad UDP checksum")                                                        \
    X(drop_no_flow, "dropped: no link entry in rx table")                                                    \
    X(drop_no_clients, "dropped: no xports for link")                                                        \
    X(drop_no_receiver, "dropped: no receiver xport found")                                                  \
    X(drop_recv_ring_full, "dropped: recv queue full")                                                       \
    X(drop_recv_oversize, "dropped: datagram beyond its link's recv_frame_size")                             \
    X(arp_no_memory, "ARP: no DPDK heap for a cache entry")                                                  \
    X(arp_bad_sender, "ARP: sender MAC zero, multicast or the port's own, frame ignored")                    \
    X(arp_conflict, "ARP: sender claims the port's address, not learned")                                    \
    X(arp_unsolicited, "ARP: reply from a sender without entry, not learned")                                \
    X(arp_locked, "ARP: another MAC within the lock time, entry kept")                                       \
    X(arp_changed, "ARP: a resolved entry took a new MAC, its links follow")                                 \
    X(arp_claims_checked, "ARP: another MAC claimed for a known host, its old MAC asked first")              \
    X(arp_claim_conflict, "ARP: another MAC claimed for a host whose MAC still answers, entry kept")         \
    X(arp_other_subnet, "ARP: request from outside the port's subnet, neither learned nor answered")         \
    X(arp_stale, "ARP: an entry in use whose host did not answer its probes, asked by broadcast")            \
    X(arp_expired, "ARP: an entry nothing used dropped after the stale time")                                \
    X(arp_not_learned, "ARP: new sender not learned, the cache is full")                                     \
    X(arp_evicted, "ARP: learned entry dropped to make room for a resolution")                               \
    X(arp_tx_failed, "ARP: frame not sent (no buffer, link down, port stalled)")                             \
    X(tx_pool_empty, "TX: no replacement buffer in the pool")                                                \
    X(tx_buffer_ring_full, "TX: replacement buffer did not fit the free ring")                               \
    X(tx_dropped_stalled, "TX: frame dropped, the port took no frame for the stall limit")                   \
    X(tx_prepare_failed, "TX: frame refused by the driver's transmit preparation")                           \
    X(tx_dropped_oversize,                                                                                   \
        "TX: frame dropped, its packet size beyond the link's send frame size or what its port carries now")

// One counter of a snapshot: its name (the field's), what it counts, its value.
struct io_counter
{
    const char* name;
    const char* description;
    uint64_t value;
};

// A snapshot, for users.
struct io_counters
{
#define IXO_DPDK_COUNTER_FIELD(name, text) uint64_t name = 0;
    IXO_DPDK_IO_COUNTERS(IXO_DPDK_COUNTER_FIELD)
#undef IXO_DPDK_COUNTER_FIELD

    // Every counter, in declaration order.
    std::vector<io_counter> by_name() const
    {
        return {
#define IXO_DPDK_COUNTER_ENTRY(name, text) io_counter{#name, text, name},
            IXO_DPDK_IO_COUNTERS(IXO_DPDK_COUNTER_ENTRY)
#undef IXO_DPDK_COUNTER_ENTRY
        };
    }
};

// The counters of a DPDK I/O service (context::get_io_service) now. Raises
// ixo::value_error for a service of another transport.
io_counters get_counters(const io_service& service);

// What a port's driver counted (its rte_eth_stats): among them the losses
// that no link can be given, which the transport also warns about when they
// grow.
struct driver_counters
{
    uint64_t ipackets  = 0; // frames received
    uint64_t opackets  = 0; // frames sent
    uint64_t oerrors   = 0; // frames the driver took for sending and lost
    uint64_t imissed   = 0; // received frames its receive queue had no room for
    uint64_t ierrors   = 0; // received frames with errors
    uint64_t rx_nombuf = 0; // received frames without a free buffer in the receive pool
};

// The driver's counters of port_id now, from any thread. Raises
// ixo::runtime_error "DPDK context is not initialised" before the context's
// init, ixo::value_error for a port the context does not have.
driver_counters get_driver_counters(uint16_t port_id);

// One "name=value" per counter, separated by spaces.
inline std::ostream& operator<<(std::ostream& os, const driver_counters& c)
{
    return os << "ipackets=" << c.ipackets << " opackets=" << c.opackets << " oerrors=" << c.oerrors
              << " imissed=" << c.imissed << " ierrors=" << c.ierrors << " rx_nombuf=" << c.rx_nombuf;
}

inline std::ostream& operator<<(std::ostream& os, const io_counters& c)
{
    const char* sep = "";
#define IXO_DPDK_COUNTER_PRINT(name, text)                                                                   \
    os << sep << #name "=" << c.name;                                                                        \
    sep = " ";
    IXO_DPDK_IO_COUNTERS(IXO_DPDK_COUNTER_PRINT)
#undef IXO_DPDK_COUNTER_PRINT
    return os;
}

}}} // namespace ixo::transport::dpdk
