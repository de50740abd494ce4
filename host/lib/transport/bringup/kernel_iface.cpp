/*
 * Works out what a port on top of a kernel interface can really carry, and shares that interface's
 * state between threads. read_kernel_iface asks the kernel for state and MTU, while af_packet_ring
 * derives frame and buffer sizes from the slot size in the device arguments. kernel_backed_mtu
 * combines both with the requested MTU. The published states sit in an array of atomics indexed by
 * port id, so readers need no lock.
 */
#include "transport/bringup/kernel_iface.hpp"
#include <rte_ether.h>
#include <rte_mbuf.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace ixo { namespace transport { namespace dpdk {

kernel_iface read_kernel_iface(unsigned if_index)
{
    kernel_iface k;
    char name[IF_NAMESIZE] = {};
    // Index 0 is no interface. The early returns hand back the defaults: gone, MTU 0 and no name.
    if (if_index == 0 || if_indextoname(if_index, name) == nullptr)
        return k;
    // The socket carries no traffic; it is just a descriptor to issue the ioctls on.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return k;
    struct ifreq req;
    std::memset(&req, 0, sizeof(req));
    std::memcpy(req.ifr_name, name, std::min(sizeof(req.ifr_name) - 1, std::strlen(name)));
    const bool got_mtu   = ioctl(fd, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0;
    // Copied out before the next ioctl, because ifr_mtu and ifr_flags share a union in ifreq and
    // the flags overwrite the MTU.
    const uint32_t mtu   = got_mtu ? static_cast<uint32_t>(req.ifr_mtu) : 0;
    const bool got_flags = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    close(fd);
    if (!got_mtu || !got_flags)
        return k; // deleted between the calls
    k.name = name;
    k.mtu  = mtu;
    // Up and running: administratively up, with carrier (a veth whose peer
    // is down has none).
    const short both = IFF_UP | IFF_RUNNING;
    k.state          = (req.ifr_flags & both) == both ? iface_state::up : iface_state::down;
    return k;
}

const char* iface_state_text(iface_state state)
{
    switch (state) {
        case iface_state::up: return "up";
        case iface_state::down: return "down";
        case iface_state::gone: return "gone";
        case iface_state::none: break;
    }
    return "none";
}

// Walks the comma-separated arguments, matching the key only at the start of one. In
// "iface=veth0,framesz=9216" the second argument starts at 12 and gives 9216. The last non-zero
// framesz wins; zero or text without a number changes nothing.
af_packet_ring af_packet_ring::of_devargs(const char* args)
{
    af_packet_ring ring;
    if (args == nullptr)
        return ring;
    const std::string text(args);
    const std::string key = "framesz=";
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(',', at), text.size());
        if (text.compare(at, key.size(), key) == 0) {
            const unsigned long v = std::strtoul(text.c_str() + at + key.size(), nullptr, 10);
            if (v != 0)
                ring.framesz = v;
        }
        at = end + 1;
    }
    return ring;
}

size_t af_packet_ring::rx_room() const
{
    return tx_frame() + RTE_PKTMBUF_HEADROOM;
}

// The receive header is the larger one and so decides: 2048-byte slots hold 2016 bytes to send and
// 1982 to receive, which leaves 1982 - 14 = 1968.
size_t af_packet_ring::mtu() const
{
    const size_t frame = std::min(tx_frame(), rx_frame());
    return frame > RTE_ETHER_HDR_LEN ? frame - RTE_ETHER_HDR_LEN : 0;
}

// Uses the larger receive header, so the transmit side fits too: 9000 + 14 + 66 = 9080 rounds up
// to 9216.
size_t af_packet_ring::framesz_for(size_t mtu)
{
    constexpr size_t SLOT_STEP = 1024;
    return (mtu + RTE_ETHER_HDR_LEN + RX_HDR + SLOT_STEP - 1) / SLOT_STEP * SLOT_STEP;
}

// The least common multiple is the smallest block that meets both rules: slots of 9216 give 36864,
// which is 4 slots or 9 pages.
size_t af_packet_ring::blocksz_for(size_t framesz)
{
    return std::lcm(framesz, BLOCK_ALIGN);
}

bool af_packet_ring::block_fits(size_t blocksz, size_t framesz)
{
    // The zero test must come first, as it keeps the modulo from dividing by zero.
    return framesz != 0 && blocksz % framesz == 0 && blocksz % BLOCK_ALIGN == 0;
}

// The strict comparisons let the earlier bound win a tie. Requesting 9000 with 2048-byte slots and
// an interface MTU of 1500 goes from 9000 to 1968 to 1500, and bound ends as iface.
size_t kernel_backed_mtu(
    size_t requested, const af_packet_ring& ring, uint32_t iface_mtu, kernel_mtu_bound& bound)
{
    size_t mtu = requested;
    bound      = kernel_mtu_bound::requested;
    if (ring.mtu() < mtu) {
        mtu   = ring.mtu();
        bound = kernel_mtu_bound::ring;
    }
    if (iface_mtu < mtu) {
        mtu   = iface_mtu;
        bound = kernel_mtu_bound::iface;
    }
    return mtu;
}

bool is_kernel_backed(const char* driver_name)
{
    return driver_name != nullptr && std::strcmp(driver_name, "net_af_packet") == 0;
}

namespace {

// Written by the port's bring-up and its interface poll, read by workers.
std::atomic<uint8_t> iface_states[RTE_MAX_ETHPORTS];

} // namespace

void publish_iface_state(uint16_t port_id, iface_state state)
{
    // Relaxed order is enough: the state is a single value and no other data is published with it.
    if (port_id < RTE_MAX_ETHPORTS)
        iface_states[port_id].store(static_cast<uint8_t>(state), std::memory_order_relaxed);
}

iface_state published_iface_state(uint16_t port_id)
{
    if (port_id >= RTE_MAX_ETHPORTS)
        return iface_state::none;
    // A port that never published reads as none, since the static array starts at zero and none is
    // the first enumerator.
    return static_cast<iface_state>(iface_states[port_id].load(std::memory_order_relaxed));
}

}}} // namespace ixo::transport::dpdk
