// One DPDK Ethernet device configured for the transport.
#pragma once

#include "transport/arp/arp_table.hpp"
#include "transport/bringup/kernel_iface.hpp"
#include "transport/observe/link_send_counts.hpp"
#include "transport/wire/rx_classify.hpp"
#include "transport/wire/tx_stage.hpp"
#include "transport/wire/wire.hpp"
#include <rte_arp.h>
#include <rte_ether.h>
#include <rte_mempool.h>
#include <rte_spinlock.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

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

// The data room a port's driver wants of its receive buffers whatever the
// MTU (af_packet: one of its ring's slots behind the headroom), 0 when it
// asks for none.
size_t driver_rx_room(uint16_t port_id);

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
        size_t arp_cache_size   = DEFAULT_ARP_CACHE_SIZE,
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
        size_t arp_cache_size   = DEFAULT_ARP_CACHE_SIZE,
        offload_policy offloads = offload_policy::required);
    // Stops the device and empties the ARP cache.
    ~dpdk_port();

    dpdk_port(const dpdk_port&)            = delete;
    dpdk_port& operator=(const dpdk_port&) = delete;

    uint16_t id() const { return _id; }
    // The MTU the port carries now, each way: what it settled on at
    // bring-up, or less while the kernel interface of a kernel-backed port
    // carries less.
    size_t mtu() const { return _mtu_now.load(std::memory_order_relaxed); }
    // The largest UDP payload of a link's frame now: mtu() - 42.
    size_t max_payload() const
    {
        const size_t mtu_now = mtu();
        return mtu_now > HDR_SIZE_UDP_IPV4 ? mtu_now - HDR_SIZE_UDP_IPV4 : 0;
    }
    // "dpdk_mtu", the MTU asked for.
    size_t mtu_requested() const { return _mtu_requested; }
    // What bounds mtu() now and the setting that raises it, for the error
    // of a link whose frames do not fit.
    std::string mtu_limit_text() const;
    // The driver carries what its kernel interface carries (af_packet).
    bool kernel_backed() const { return _kernel_backed; }
    // That kernel interface's name (at bring-up) and state as last read.
    const std::string& kernel_iface_name() const { return _iface; }
    iface_state kernel_iface_state() const
    {
        return static_cast<iface_state>(_iface_state.load(std::memory_order_relaxed));
    }
    // Reads the kernel interface of a kernel-backed port again (off the
    // worker: two system calls): its MTU bounds mtu() from now on, and a
    // change of its MTU or state is logged once. Nothing for other ports.
    void poll_kernel_iface();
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
    // The ARP cache's clock: the probes due, the moves and the aged-out
    // entries, appended to out (see arp_table::on_tick).
    void arp_tick(std::vector<arp_action>& out);
    // The intervals of the cache's checks (tests shorten them).
    void set_arp_timing(const arp_timing& timing);
    arp_timing get_arp_timing();
    // An attached send link's remote address; see arp_table::pin.
    bool pin(uint32_t ipv4, struct rte_ether_addr* mac);
    void unpin(uint32_t ipv4);

    // The transmit stage of queue 0: the worker that serves the port binds
    // it while it runs, and every frame sent on the queue goes through it
    // then; unbound, frames go straight to the queue.
    tx_stage& stage() const { return *_stage; }

    // UDP port in network order (0 = any free one) -> the port handed out in
    // network order, or 0 when it is taken or none remains.
    uint16_t alloc_udp_port(uint16_t udp_port) { return _udp_ports.alloc(udp_port); }
    // What became of the staged send frames of the link on that local UDP
    // port (network order); null for a port not handed out.
    link_send_counts* send_counts(uint16_t udp_port) { return _udp_ports.send_counts(udp_port); }

private:
    // What bounds the MTU at bring-up.
    enum class mtu_bound { requested, device, ring, iface };
    // Sets the MTU (constructor step), or finds what a kernel-backed port
    // carries; device_max is the most the device reports it takes.
    void _settle_mtu(uint32_t device_max);
    // The MTU a kernel-backed port carries with its kernel interface at
    // iface_mtu, and what bounds it.
    size_t _kernel_backed_mtu(uint32_t iface_mtu, mtu_bound& bound) const;
    // Why the port carries no more than mtu_now, and what raises it.
    std::string _bound_text(mtu_bound bound, size_t mtu_now) const;
    void _set_mtu_now(size_t mtu);

    uint16_t _id;
    size_t _mtu; // settled at bring-up
    size_t _mtu_requested;
    std::atomic<size_t> _mtu_now{0};
    mtu_bound _bound = mtu_bound::requested;
    std::string _driver;
    uint32_t _device_frame_limit = 0; // max_rx_pktlen
    bool _kernel_backed          = false;
    unsigned _if_index           = 0;
    std::string _iface;
    af_packet_ring _ring;
    std::atomic<uint32_t> _iface_mtu{0};
    std::atomic<uint8_t> _iface_state{static_cast<uint8_t>(iface_state::none)};
    size_t _queue_count;
    struct rte_mempool* _rx_pool;
    struct rte_mempool* _tx_pool;
    struct rte_ether_addr _mac;
    uint32_t _ipv4;
    uint32_t _netmask;
    bool _rx_cksum_sw = false;
    bool _tx_cksum_sw = false;
    bool _lsc         = false;
    std::unique_ptr<tx_stage> _stage; // made once the checksum offload is known
    udp_port_allocator _udp_ports;
    rx_port_addr _rx_addr;
    rte_spinlock_t _arp_spinlock;
    arp_table _arp_cache;
};

}}} // namespace ixo::transport::dpdk
