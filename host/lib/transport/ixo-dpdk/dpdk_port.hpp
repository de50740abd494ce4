// One DPDK Ethernet device configured for the transport.
#pragma once

#include "transport/ixo-dpdk/arp_table.hpp"
#include "transport/ixo-dpdk/link_send_counts.hpp"
#include "transport/ixo-dpdk/rx_classify.hpp"
#include "transport/ixo-dpdk/wire.hpp"
#include <rte_arp.h>
#include <rte_ether.h>
#include <rte_mempool.h>
#include <rte_spinlock.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>

namespace ixo { namespace transport { namespace dpdk {

// Six bytes as two lower-case hex digits each, joined by ':'.
std::string eth_addr_to_string(struct rte_ether_addr mac_addr);

// Parses the "dpdk_ipv4" text "a.b.c.d/prefix" into address and netmask, both
// in network byte order. Raises ixo::value_error naming the key and the
// expected form for a text without exactly one '/', an address that is not
// dotted IPv4 or a prefix length that is not a number in 1..32.
void separate_rte_ipv4_addr(std::string addr, uint32_t& ipv4, uint32_t& netmask);

// Local UDP port numbers of one port: explicit requests, or automatic ones
// handed out downward from 65535. Numbers are never given back, and each
// comes with the send counts of the link that has it, which live as long as
// the port.
class udp_port_allocator
{
public:
    // UDP port in network order (0 = any free one) -> the port handed out in
    // network order, or 0 when it is taken or none remains.
    uint16_t alloc(uint16_t udp_port);
    // The send counts of a port handed out (network order); null for others.
    link_send_counts* send_counts(uint16_t udp_port);

private:
    std::mutex _udp_mutex;
    std::map<uint16_t, std::unique_ptr<link_send_counts>> _udp_ports_in_use; // host order
    uint16_t _next_udp_port = 65535;
};

// "dpdk_offloads": whether a device must offer IPv4 checksum offload
// (required: one without is refused) or may lack it (optional: the port
// writes and checks the IPv4 header checksum in software instead).
enum class offload_policy { required, optional };

// "required" or "optional"; raises ixo::value_error naming the key otherwise.
offload_policy parse_offload_policy(const std::string& text);

class dpdk_port
{
public:
    using uptr = std::unique_ptr<dpdk_port>;

    static uptr make(uint16_t port,
        size_t mtu,
        uint16_t num_queues,
        uint16_t num_desc,
        struct rte_mempool* rx_pktbuf_pool,
        struct rte_mempool* tx_pktbuf_pool,
        std::string ipv4_address,
        size_t arp_cache_size = DEFAULT_ARP_CACHE_SIZE,
        offload_policy offloads = offload_policy::required);

    // Configures and starts the device; raises on failure. arp_cache_size
    // bounds the ARP entries learned from frames.
    dpdk_port(uint16_t port,
        size_t mtu,
        uint16_t num_queues,
        uint16_t num_desc,
        struct rte_mempool* rx_pktbuf_pool,
        struct rte_mempool* tx_pktbuf_pool,
        std::string ipv4_address,
        size_t arp_cache_size = DEFAULT_ARP_CACHE_SIZE,
        offload_policy offloads = offload_policy::required);
    // Stops the device and empties the ARP cache.
    ~dpdk_port();

    dpdk_port(const dpdk_port&) = delete;
    dpdk_port& operator=(const dpdk_port&) = delete;

    uint16_t id() const { return _id; }
    size_t mtu() const { return _mtu; }
    size_t queue_count() const { return _queue_count; }
    struct rte_mempool* rx_pool() const { return _rx_pool; }
    struct rte_mempool* tx_pool() const { return _tx_pool; }
    struct rte_ether_addr mac_addr() const { return _mac; }
    uint32_t ipv4_addr() const { return _ipv4; }
    uint32_t netmask() const { return _netmask; }
    // The addresses the receive classifier checks frames against.
    const rx_port_addr& rx_addr() const { return _rx_addr; }
    // The device has no IPv4 checksum offload in that direction (allowed by
    // offload_policy::optional): the header checksum is checked on receive,
    // written on transmit, in software.
    bool rx_cksum_in_software() const { return _rx_cksum_sw; }
    bool tx_cksum_in_software() const { return _tx_cksum_sw; }
    // The device signals link changes by interrupt; without, the link is polled.
    bool has_link_interrupt() const { return _lsc; }
    // Bound on the ARP entries learned from received frames.
    size_t arp_cache_size() const { return _arp_cache.capacity(); }
    // Entries in the ARP cache now (takes the ARP spinlock).
    size_t arp_cache_entries();
    // True, with the MAC in mac, when ipv4 (network order) is resolved.
    bool arp_lookup(uint32_t ipv4, struct rte_ether_addr* mac);

    // The ARP cache under its spinlock, for the I/O service's ARP handling
    // on the worker (the lock is a busy-wait one: the lcore must not sleep,
    // and the destructor empties the cache on another thread).
    // A received ARP frame: what it taught and whether to answer it.
    arp_frame_decision on_arp_frame(const struct rte_arp_hdr& frame);
    // A resolution request for ipv4; see arp_table::on_resolve.
    arp_resolve_decision resolve(uint32_t ipv4, arp_waiter& waiter);
    // An attached send link's remote address; see arp_table::pin.
    bool pin(uint32_t ipv4, struct rte_ether_addr* mac);
    void unpin(uint32_t ipv4);

    // UDP port in network order (0 = any free one) -> the port handed out in
    // network order, or 0 when it is taken or none remains.
    uint16_t alloc_udp_port(uint16_t udp_port) { return _udp_ports.alloc(udp_port); }
    // What became of the staged send frames of the link on that local UDP
    // port (network order); null for a port not handed out.
    link_send_counts* send_counts(uint16_t udp_port) { return _udp_ports.send_counts(udp_port); }

private:
    uint16_t _id;
    size_t _mtu;
    size_t _queue_count;
    struct rte_mempool* _rx_pool;
    struct rte_mempool* _tx_pool;
    struct rte_ether_addr _mac;
    uint32_t _ipv4;
    uint32_t _netmask;
    bool _rx_cksum_sw = false;
    bool _tx_cksum_sw = false;
    bool _lsc         = false;
    udp_port_allocator _udp_ports;
    rx_port_addr _rx_addr;
    rte_spinlock_t _arp_spinlock;
    arp_table _arp_cache;
};

}}} // namespace ixo::transport::dpdk
