#include "common/raw_port.hpp"
#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <arpa/inet.h>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ixo { namespace bench {

namespace {

// As the transport's defaults.
constexpr uint16_t NUM_DESC   = 512;
constexpr unsigned MBUF_CACHE = 315;
// How long the port may take to report its link up.
constexpr int LINK_WAIT_MS = 10000;

} // namespace

raw_port setup_raw_port(uint16_t id, uint32_t mtu, unsigned num_mbufs, uint16_t data_room, const char* ipv4)
{
    raw_port p;
    p.id   = id;
    p.pool = rte_pktmbuf_pool_create(("bench_pool" + std::to_string(id)).c_str(), num_mbufs, MBUF_CACHE, 0,
        data_room, static_cast<int>(rte_socket_id()));
    if (p.pool == nullptr)
        throw std::runtime_error("no packet-buffer pool");
    struct rte_eth_conf conf;
    std::memset(&conf, 0, sizeof(conf));
    conf.rxmode.mtu      = mtu;
    conf.rxmode.offloads = RTE_ETH_RX_OFFLOAD_IPV4_CKSUM;
    conf.txmode.offloads = RTE_ETH_TX_OFFLOAD_IPV4_CKSUM;
    conf.intr_conf.lsc   = 1;
    if (rte_eth_dev_configure(id, 1, 1, &conf) != 0)
        throw std::runtime_error("rte_eth_dev_configure failed");
    struct rte_eth_dev_info info;
    if (rte_eth_dev_info_get(id, &info) != 0)
        throw std::runtime_error("rte_eth_dev_info_get failed");
    struct rte_eth_txconf txconf = info.default_txconf;
    txconf.offloads              = RTE_ETH_TX_OFFLOAD_IPV4_CKSUM;
    const int dev_socket         = rte_eth_dev_socket_id(id);
    const unsigned socket        = static_cast<unsigned>(dev_socket < 0 ? 0 : dev_socket);
    if (rte_eth_rx_queue_setup(id, 0, NUM_DESC, socket, &info.default_rxconf, p.pool) < 0
        || rte_eth_tx_queue_setup(id, 0, NUM_DESC, socket, &txconf) < 0)
        throw std::runtime_error("queue setup failed");
    if (rte_eth_dev_start(id) < 0)
        throw std::runtime_error("rte_eth_dev_start failed");
    rte_eth_macaddr_get(id, &p.mac);
    if (inet_pton(AF_INET, ipv4, &p.ipv4) != 1)
        throw std::runtime_error(std::string("not an IPv4 address: ") + ipv4);
    for (int waited = 0;; waited += 10) {
        struct rte_eth_link link;
        std::memset(&link, 0, sizeof(link));
        rte_eth_link_get_nowait(id, &link);
        if (link.link_status == RTE_ETH_LINK_UP)
            break;
        if (waited >= LINK_WAIT_MS)
            throw std::runtime_error("the port's link never came up");
        rte_delay_ms(10);
    }
    return p;
}

void close_raw_port(raw_port& port)
{
    // The order matters: the queues hold buffers of the pool until the port is stopped and closed,
    // so the pool is freed last.
    rte_eth_dev_stop(port.id);
    rte_eth_dev_close(port.id);
    rte_mempool_free(port.pool);
    port.pool = nullptr;
}

}} // namespace ixo::bench
