// The process-wide DPDK context: EAL, pools, ports, routing and I/O services.
#pragma once

#include "transport/bringup/dpdk_port.hpp"
#include "transport/observe/driver_drops.hpp"
#include "transport/bringup/iface_watch.hpp"
#include <ixo/device_addr.hpp>
#include <rte_ether.h>
#include <rte_mempool.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ixo { namespace transport {
class dpdk_io_service;
namespace dpdk {

class dpdk_ctx : public std::enable_shared_from_this<dpdk_ctx>
{
public:
    using sptr = std::shared_ptr<dpdk_ctx>;

    // The single context, created on first use. A process-wide handle keeps
    // it until the process exits; its destruction tears DPDK down.
    static sptr get();
    // Lets go of the process-wide handle (tests that tear DPDK down early).
    static void release_global();

    dpdk_ctx();
    ~dpdk_ctx();

    dpdk_ctx(const dpdk_ctx&)            = delete;
    dpdk_ctx& operator=(const dpdk_ctx&) = delete;

    // Full bring-up from user arguments merged over the preference files;
    // returns at once once it has succeeded. Raises on failure.
    void init(const device_addr_t& user_args);

    // The accessors are for use after init has returned.
    dpdk_port* get_port(uint16_t port_id) const;
    // The first port whose MAC address equals mac_addr, or null.
    dpdk_port* get_port(struct rte_ether_addr mac_addr) const;
    int get_port_count();
    // Raises std::out_of_range for an id without a port.
    int get_port_queue_count(uint16_t portid);
    // 1 when the link is up, else 0.
    int get_port_link_status(uint16_t portid) const;
    // First up port whose subnet holds addr (dotted IPv4), or null.
    dpdk_port* get_route(const std::string& addr) const;
    bool is_init_done() const;
    // Makes init give up its link wait (now or when it gets there) with
    // "DPDK: Initialization cancelled"; what it built is released as after
    // any failed init. Async-signal-safe: for a program's stop signal.
    void cancel_init() noexcept;
    // The I/O service polling port_id; raises ixo::lookup_error if none does.
    std::shared_ptr<ixo::transport::dpdk_io_service> get_io_service(const size_t port_id);

private:
    friend struct dpdk_ctx_test_peer;    // unit tests
    friend struct global_ctx_exit_guard; // drops the services at exit
    friend struct telemetry_reader;      // the telemetry commands

    void _eal_init(const device_addr_t& eal_args);
    struct rte_mempool* _get_rx_pktbuf_pool(unsigned int cpu_socket, size_t num_bufs);
    struct rte_mempool* _get_tx_pktbuf_pool(unsigned int cpu_socket, size_t num_bufs);
    void _init_link_wait();
    // Raises when cancel_init was called.
    void _check_cancelled() const;
    // Stops every I/O service's worker and drops the context's references.
    void _drop_services();
    // One sample per port for the driver drop watch (interrupt thread).
    void _sample_driver_drops(std::vector<driver_drop_watch::sample>& out) const;
    static std::string _file_prefix_of(const device_addr_t& dpdk_args);

    size_t _mtu            = 0;
    size_t _rx_room        = 0; // data room of the receive buffers
    int _num_mbufs         = 0;
    int _mbuf_cache_size   = 0;
    int _link_timeout      = 0; // remaining link wait budget in ms
    size_t _arp_cache_size = 0; // learned ARP entries per port, from "dpdk_arp_cache_size"
    std::mutex _init_mutex;
    std::atomic<bool> _init_done;
    std::atomic<bool> _init_cancelled{false};
    // Set once rte_eal_init has succeeded, so that only then is it cleaned up.
    bool _eal_ready = false;
    // What the EAL keeps for this process's file prefix, removed after
    // rte_eal_cleanup.
    std::string _file_prefix;
    std::string _runtime_dir;
    std::string _huge_dir; // "dpdk_huge_dir", or empty: every hugetlbfs mount
    // Set when the services were dropped at exit while a user still held one.
    bool _service_held_by_user = false;
    // Ordered by port id, so routing and MAC lookups are deterministic.
    std::map<uint16_t, dpdk_port::uptr> _port_table;
    // Indexed by NUMA socket id; null until created.
    std::vector<struct rte_mempool*> _rx_pools;
    std::vector<struct rte_mempool*> _tx_pools;
    std::map<std::shared_ptr<ixo::transport::dpdk_io_service>, std::vector<size_t>> _io_service_ports;
    // Reads the ports and the services: stopped before either goes.
    driver_drop_watch::uptr _drop_watch;
    // Polls the kernel interfaces of kernel-backed ports: stopped before
    // the ports go.
    std::unique_ptr<iface_watch> _iface_watch;
};

// Raises ixo::runtime_error "DPDK context is not initialised" (logged) until
// the context's init has succeeded: the public calls that need its ports.
void check_context_initialised(const dpdk_ctx& ctx);

} // namespace dpdk
}} // namespace ixo::transport
