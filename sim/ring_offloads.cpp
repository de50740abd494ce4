// DPDK's ring driver (net_ring) moves mbuf pointers through a ring and
// nothing else: it offers no IPv4 checksum offloads, no link-state interrupt
// and no MTU change, which the transport's ports require. Debian ships no
// driver SDK (ethdev_driver.h, bus_vdev_driver.h) to write a driver of our
// own, so this program interposes rte_eth_dev_info_get, which the ethdev
// library itself also calls through the dynamic linker when it validates a
// configuration: for net_ring devices it adds the two checksum offloads and
// the link-state-interrupt flag. The simulated device never needs a
// checksum computed (it trusts, sinks or writes its own headers), and a
// ring port's link is up from start to stop, so both claims hold for this
// wire.
//
// The ring driver cannot change its MTU (rte_eth_dev_set_mtu: -ENOTSUP), but
// a ring port carries frames of any size; asking for the MTU the port was
// configured with changes nothing and succeeds.
//
// Ring ports all have the MAC address 00:00:00:00:00:00, so the per-NIC
// preference sections (selected by "dpdk_mac") could not tell them apart;
// rte_eth_macaddr_get reports 02:00:00:00:00:<port id + 1> for them instead.
//
// Linked into the programs that use the wire (bench_wire, wire_test: both
// ENABLE_EXPORTS) and into the preload library (preload.cpp), never into the
// transport.
#include <rte_ethdev.h>
#include <dlfcn.h>
#include <cstring>

namespace {

using info_get_fn    = int (*)(uint16_t, struct rte_eth_dev_info*);
using macaddr_get_fn = int (*)(uint16_t, struct rte_ether_addr*);
using set_mtu_fn     = int (*)(uint16_t, uint16_t);

info_get_fn real_info_get()
{
    static info_get_fn real = reinterpret_cast<info_get_fn>(dlsym(RTLD_NEXT, "rte_eth_dev_info_get"));
    return real;
}

macaddr_get_fn real_macaddr_get()
{
    static macaddr_get_fn real = reinterpret_cast<macaddr_get_fn>(dlsym(RTLD_NEXT, "rte_eth_macaddr_get"));
    return real;
}

bool is_ring_port(uint16_t port_id)
{
    struct rte_eth_dev_info info;
    const info_get_fn real = real_info_get();
    return real != nullptr && real(port_id, &info) == 0 && info.driver_name != nullptr
        && std::strcmp(info.driver_name, "net_ring") == 0;
}

} // namespace

extern "C" int rte_eth_dev_set_mtu(uint16_t port_id, uint16_t mtu)
{
    static set_mtu_fn real = reinterpret_cast<set_mtu_fn>(dlsym(RTLD_NEXT, "rte_eth_dev_set_mtu"));
    if (real == nullptr)
        return -ENOTSUP;
    uint16_t current = 0;
    if (is_ring_port(port_id) && rte_eth_dev_get_mtu(port_id, &current) == 0 && current == mtu)
        return 0;
    return real(port_id, mtu);
}

extern "C" int rte_eth_macaddr_get(uint16_t port_id, struct rte_ether_addr* mac_addr)
{
    const macaddr_get_fn real = real_macaddr_get();
    if (real == nullptr)
        return -ENOTSUP;
    const int rc = real(port_id, mac_addr);
    if (rc == 0 && rte_is_zero_ether_addr(mac_addr) && is_ring_port(port_id)) {
        // Locally administered, unicast, one per port.
        const struct rte_ether_addr mac = {{0x02, 0, 0, 0, 0, static_cast<uint8_t>(port_id + 1)}};
        *mac_addr                       = mac;
    }
    return rc;
}

extern "C" int rte_eth_dev_info_get(uint16_t port_id, struct rte_eth_dev_info* dev_info)
{
    const info_get_fn real = real_info_get();
    if (real == nullptr)
        return -ENOTSUP;
    const int rc = real(port_id, dev_info);
    if (rc == 0 && dev_info->driver_name != nullptr && std::strcmp(dev_info->driver_name, "net_ring") == 0) {
        dev_info->rx_offload_capa |= RTE_ETH_RX_OFFLOAD_IPV4_CKSUM;
        dev_info->tx_offload_capa |= RTE_ETH_TX_OFFLOAD_IPV4_CKSUM;
        // dev_flags points at the device's own flags; the ethdev library
        // reads RTE_ETH_DEV_INTR_LSC there when intr_conf.lsc is asked for.
        if (dev_info->dev_flags != nullptr)
            *const_cast<uint32_t*>(dev_info->dev_flags) |= RTE_ETH_DEV_INTR_LSC;
    }
    return rc;
}
