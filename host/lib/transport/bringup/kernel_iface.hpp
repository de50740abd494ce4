// The kernel side of a kernel-backed port (net_af_packet): its kernel
// interface's state and MTU, read by interface index, and what the driver's
// packet ring holds, from its frame size device argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ixo { namespace transport { namespace dpdk {

// A kernel interface as last read. "gone": no interface has that index any
// more (deleted, or moved to another network namespace).
enum class iface_state : uint8_t { none, up, down, gone };

struct kernel_iface
{
    iface_state state = iface_state::gone;
    uint32_t mtu      = 0;
    std::string name; // empty when gone
};

// The interface with that index in this network namespace (two ioctls).
kernel_iface read_kernel_iface(unsigned if_index);

// "up", "down" (administratively, or without carrier), "gone", "none".
const char* iface_state_text(iface_state state);

// af_packet's TPACKET_V2 ring: every frame slot is framesz bytes, of which
// a header takes the first bytes; what a slot holds is the largest Ethernet
// frame (without CRC) the port carries in that direction. Longer frames are
// lost in the driver on transmit and cut short by the kernel on receive.
struct af_packet_ring
{
    // The driver's defaults without framesz, blocksz and framecnt device
    // arguments (blocksz: the page size).
    static constexpr size_t DEFAULT_FRAMESZ  = 2048;
    static constexpr size_t DEFAULT_BLOCKSZ  = 4096;
    static constexpr size_t DEFAULT_FRAMECNT = 512;
    // The kernel takes slots of whole 16-byte units only.
    static constexpr size_t FRAME_ALIGN = 16;
    // A block holds whole slots and whole pages: the driver sends only the
    // first slot of each block otherwise, and the kernel refuses a receive
    // ring of blocks that are not page multiples.
    static constexpr size_t BLOCK_ALIGN = 4096;
    // The largest data room of a DPDK buffer (16-bit).
    static constexpr size_t MAX_RX_ROOM = UINT16_MAX;
    // Bytes of a slot ahead of a sent frame: the TPACKET2 header, aligned.
    static constexpr size_t TX_HDR = 32;
    // Ahead of a received frame: the header and the sockaddr_ll after it,
    // aligned to 16 bytes with 16 bytes for the link header, less the
    // 14-byte Ethernet header that starts there.
    static constexpr size_t RX_HDR = 66;

    size_t framesz = DEFAULT_FRAMESZ;

    // framesz of a device argument text ("iface=veth0,framesz=9216,..."),
    // the driver's default without one.
    static af_packet_ring of_devargs(const char* args);

    size_t tx_frame() const { return framesz > TX_HDR ? framesz - TX_HDR : 0; }
    size_t rx_frame() const { return framesz > RX_HDR ? framesz - RX_HDR : 0; }
    // The largest MTU the slots carry both ways.
    size_t mtu() const;
    // The slot size that carries mtu both ways, in whole KiB, and a block
    // size for slots of framesz (whole slots and pages).
    static size_t framesz_for(size_t mtu);
    static size_t blocksz_for(size_t framesz);
    // blocksz holds whole slots of framesz and whole pages.
    static bool block_fits(size_t blocksz, size_t framesz);
    // The receive buffers' data room the driver wants for its slots: it
    // copies up to framesz - TX_HDR bytes behind the headroom, and refuses
    // to set up a receive queue on buffers with less.
    size_t rx_room() const;
};

// What bounds the MTU of a kernel-backed port: "dpdk_mtu", its ring's
// slots or its kernel interface's MTU.
enum class kernel_mtu_bound { requested, ring, iface };

// The MTU a kernel-backed port carries: the smallest of requested
// ("dpdk_mtu"), what the ring's slots carry and iface_mtu; bound says which
// (the ring before the interface when they are equal).
size_t kernel_backed_mtu(
    size_t requested, const af_packet_ring& ring, uint32_t iface_mtu, kernel_mtu_bound& bound);

// True for the drivers that carry what their kernel interface carries,
// whatever frame limit they report (net_af_packet).
bool is_kernel_backed(const char* driver_name);

// The state of each kernel-backed port's interface as its port last read
// it, by port id (none for other ports), for the lines that name a port's
// link: its driver reports the link always up.
void publish_iface_state(uint16_t port_id, iface_state state);
iface_state published_iface_state(uint16_t port_id);

}}} // namespace ixo::transport::dpdk
