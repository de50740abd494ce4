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
// wire. Linked only into bench_wire (ENABLE_EXPORTS), never into the
// transport.
#include <rte_ethdev.h>
#include <dlfcn.h>
#include <cstring>

namespace {

using info_get_fn = int (*)(uint16_t, struct rte_eth_dev_info*);

info_get_fn real_info_get()
{
    static info_get_fn real = reinterpret_cast<info_get_fn>(dlsym(RTLD_NEXT, "rte_eth_dev_info_get"));
    return real;
}

} // namespace

extern "C" int rte_eth_dev_info_get(uint16_t port_id, struct rte_eth_dev_info* dev_info)
{
    const info_get_fn real = real_info_get();
    if (real == nullptr)
        return -ENOTSUP;
    const int rc = real(port_id, dev_info);
    if (rc == 0 && dev_info->driver_name != nullptr
        && std::strcmp(dev_info->driver_name, "net_ring") == 0) {
        dev_info->rx_offload_capa |= RTE_ETH_RX_OFFLOAD_IPV4_CKSUM;
        dev_info->tx_offload_capa |= RTE_ETH_TX_OFFLOAD_IPV4_CKSUM;
        // dev_flags points at the device's own flags; the ethdev library
        // reads RTE_ETH_DEV_INTR_LSC there when intr_conf.lsc is asked for.
        if (dev_info->dev_flags != nullptr)
            *const_cast<uint32_t*>(dev_info->dev_flags) |= RTE_ETH_DEV_INTR_LSC;
    }
    return rc;
}
