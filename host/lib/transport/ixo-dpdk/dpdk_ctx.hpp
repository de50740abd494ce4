// The process-wide DPDK context: EAL, pools, ports, routing and I/O services.
#pragma once

#include "transport/ixo-dpdk/dpdk_port.hpp"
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
#include <unordered_map>
#include <vector>

namespace ixo { namespace transport {
class dpdk_io_service;
namespace dpdk {

class dpdk_ctx : public std::enable_shared_from_this<dpdk_ctx>
{
public:
    using sptr = std::shared_ptr<dpdk_ctx>;

    // The single context, created on first use.
    static sptr get();

    dpdk_ctx();
    ~dpdk_ctx();

    // Full bring-up from user arguments merged over the preference files;
    // returns at once once it has succeeded.
    void init(const device_addr_t& user_args);

    dpdk_port* get_port(uint16_t port_id) const;
    dpdk_port* get_port(struct rte_ether_addr mac_addr) const;
    int get_port_count();
    int get_port_queue_count(uint16_t portid);
    int get_port_link_status(uint16_t portid) const;
    // First up port whose subnet holds addr (dotted IPv4), or null.
    dpdk_port* get_route(const std::string& addr) const;
    bool is_init_done() const;
    std::shared_ptr<ixo::transport::dpdk_io_service> get_io_service(const size_t port_id);

private:
    void _eal_init(const device_addr_t& eal_args);
    struct rte_mempool* _get_rx_pktbuf_pool(unsigned int cpu_socket, size_t num_bufs);
    struct rte_mempool* _get_tx_pktbuf_pool(unsigned int cpu_socket, size_t num_bufs);
    void _init_link_wait();

    size_t _mtu;
    int _num_mbufs;
    int _mbuf_cache_size;
    int _link_timeout;
    std::mutex _init_mutex;
    std::atomic<bool> _init_done;
    // Ordered by port id, so routing and MAC lookups are deterministic.
    std::map<uint16_t, dpdk_port::uptr> _port_table;
    std::vector<struct rte_mempool*> _rx_pools;
    std::vector<struct rte_mempool*> _tx_pools;
    std::map<std::shared_ptr<ixo::transport::dpdk_io_service>, std::vector<size_t>> _io_service_ports;
};

}}} // namespace ixo::transport::dpdk
