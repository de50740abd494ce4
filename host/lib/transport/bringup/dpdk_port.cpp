/*
 * Brings an Ethernet port up through DPDK and keeps its MTU, ARP table and UDP port numbers while
 * it runs. The constructor works in a fixed order: parse the address, check offloads, configure
 * the device, settle the MTU, set up the queues, start. For kernel-backed drivers the MTU also
 * depends on the kernel interface, so poll_kernel_iface has to be called repeatedly to follow its
 * state and MTU. The ARP methods are thin wrappers that reach the shared table under one spinlock,
 * while the UDP port allocator has a mutex of its own.
 */
#include "transport/bringup/dpdk_port.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <arpa/inet.h>
#include <boost/algorithm/string.hpp>
#include <boost/format.hpp>
#include <rte_byteorder.h>
#include <rte_dev.h>
#include <rte_devargs.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

namespace {

// The port's ARP spinlock, released however the block is left: the lcore
// must never leave it held (the destructor spins on it).
class spin_guard
{
public:
    explicit spin_guard(rte_spinlock_t* lock) : _lock(lock) { rte_spinlock_lock(_lock); }
    ~spin_guard() { rte_spinlock_unlock(_lock); }
    // A copy would release the same lock a second time.
    spin_guard(const spin_guard&)            = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    rte_spinlock_t* _lock;
};

// The ARP table's clock: monotonic microseconds (vDSO, no system call).
uint64_t now_us()
{
    // The steady clock never steps back, so setting the system time cannot disturb the ARP table's
    // timing.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool desc_count_fits(uint16_t count, const struct rte_eth_desc_lim& lim)
{
    // A driver that reports no alignment imposes none.
    const uint16_t align = lim.nb_align == 0 ? 1 : lim.nb_align;
    // The mask test relies on the alignment being a power of two. With an alignment of 32, 512
    // passes, while 500 & 31 leaves 20 and is refused.
    return count >= lim.nb_min && count <= lim.nb_max && (count & (align - 1)) == 0;
}

// The largest MTU the device reports it takes: its frame limit less the
// overhead ethdev itself assumes (it validates MTUs the same way), and at
// most its max_mtu. 0 when it reports no frame limit.
uint32_t device_max_mtu(const struct rte_eth_dev_info& info)
{
    // A max_mtu of UINT16_MAX means the driver stated none, so plain header and CRC (14 + 4 bytes)
    // are assumed. A device reporting 1522 and 1500 has an overhead of 22 instead, and its result
    // is 1500.
    const uint32_t overhead = info.max_mtu != UINT16_MAX && info.max_rx_pktlen > info.max_mtu
        ? info.max_rx_pktlen - info.max_mtu
        : RTE_ETHER_HDR_LEN + RTE_ETHER_CRC_LEN;
    // Catches a reported limit of 0 and keeps the unsigned subtraction below from wrapping.
    if (info.max_rx_pktlen <= overhead)
        return 0;
    return std::min<uint32_t>(info.max_rx_pktlen - overhead, info.max_mtu);
}

const char* driver_of(const struct rte_eth_dev_info& info)
{
    // The name is null when the device query failed and left info zeroed.
    return info.driver_name != nullptr ? info.driver_name : "unknown";
}

} // namespace

// A result of 0 means the driver has no packet ring that receive buffers must match. A
// kernel-backed port without device arguments is given the room of a default ring.
size_t driver_rx_room(uint16_t port_id)
{
    struct rte_eth_dev_info info;
    std::memset(&info, 0, sizeof(info));
    if (rte_eth_dev_info_get(port_id, &info) != 0 || !is_kernel_backed(info.driver_name)
        || info.device == nullptr || rte_dev_devargs(info.device) == nullptr)
        return is_kernel_backed(info.driver_name) ? af_packet_ring().rx_room() : 0;
    return af_packet_ring::of_devargs(rte_dev_devargs(info.device)->args).rx_room();
}

// The match is exact, so "Required" or an empty text raises value_error. No return follows the
// last call because raise_logged does not come back.
offload_policy parse_offload_policy(const std::string& text)
{
    if (text == "required")
        return offload_policy::required;
    if (text == "optional")
        return offload_policy::optional;
    const std::string msg = "Invalid dpdk_offloads (must be required or optional): " + text;
    raise_logged<ixo::value_error>(DPDK_LOG, msg);
}

std::string eth_addr_to_string(struct rte_ether_addr mac_addr)
{
    const uint8_t* b = mac_addr.addr_bytes;
    // The bytes are widened to unsigned because boost::format would print a uint8_t as a
    // character, not as a number.
    return str(boost::format("%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx") % unsigned(b[0]) % unsigned(b[1])
        % unsigned(b[2]) % unsigned(b[3]) % unsigned(b[4]) % unsigned(b[5]));
}

// Both results are in network byte order and are written only after every check has passed, so a
// refused text leaves them untouched.
void separate_rte_ipv4_addr(std::string addr, uint32_t& ipv4, uint32_t& netmask)
{
    // The text is a user's setting: what is wrong with it is a value error
    // naming the key, never an internal assertion.
    const auto refuse = [&addr](const char* what) {
        const std::string text = "dpdk_ipv4 \"" + addr + "\" " + what
            + ": expected an IPv4 address and prefix length, a.b.c.d/n (n in 1..32)";
        raise_logged<ixo::value_error>(DPDK_LOG, text);
    };
    std::vector<std::string> result;
    boost::split(
        result, addr, [](char c) { return c == '/'; }, boost::token_compress_off);
    if (result.size() < 2)
        refuse("has no prefix length");
    if (result.size() > 2)
        refuse("has more than one '/'");
    IXO_ASSERT_THROW(result.size() == 2);

    // inet_addr would turn a bad text into 255.255.255.255 without a word.
    struct in_addr parsed;
    if (inet_pton(AF_INET, result[0].c_str(), &parsed) != 1)
        refuse("has no valid IPv4 address");
    const std::string& prefix_text = result[1];
    char* end                      = nullptr;
    errno                          = 0;
    const long prefix              = std::strtol(prefix_text.c_str(), &end, 10);
    // strtol would accept leading blanks and a sign, so the first character must be a digit: " 24"
    // and "+24" are refused. The end pointer refuses "24x", and errno refuses a number that
    // overflows.
    const bool digits_only = !prefix_text.empty() && std::isdigit(static_cast<unsigned char>(prefix_text[0]))
        && *end == '\0' && errno == 0;
    if (!digits_only || prefix < 1 || prefix > 32)
        refuse("has an invalid prefix length");
    ipv4    = parsed.s_addr;
    // The lower bound of 1 on the prefix keeps the shift at 31 or less, since shifting a 32-bit
    // value by 32 is undefined. A prefix of 24 shifts by 8 and gives 255.255.255.0.
    netmask = rte_cpu_to_be_32(~uint32_t(0) << (32 - prefix));
}

// Ports are passed in and returned in network byte order, but kept in host order in the table. An
// argument of 0 asks for any free port; a result of 0 means that the wanted port is taken or that
// none is left.
uint16_t udp_port_allocator::alloc(uint16_t udp_port)
{
    std::lock_guard<std::mutex> lock(_udp_mutex);
    if (udp_port != 0) {
        const uint16_t wanted = rte_be_to_cpu_16(udp_port);
        if (_udp_ports_in_use.count(wanted) != 0)
            return 0;
        _udp_ports_in_use.emplace(wanted, std::make_unique<link_send_counts>());
        return udp_port;
    }
    // 1..65535 are the candidates.
    if (_udp_ports_in_use.size() > 65534) {
        IXO_LOG_WARNING("DPDK", "Attempted to allocate UDP port, but none remain");
        return 0;
    }
    uint16_t candidate = _next_udp_port;
    // One lap over all 65536 numbers at most, 0 being skipped.
    for (uint32_t step = 0; step < 65536; ++step) {
        if (candidate != 0 && _udp_ports_in_use.count(candidate) == 0) {
            // The search runs downwards, so after handing out 50000 it resumes at 49999. After
            // port 1 the next start is 0, which the test above skips and the step below turns into
            // 65535.
            _next_udp_port = static_cast<uint16_t>(candidate - 1);
            _udp_ports_in_use.emplace(candidate, std::make_unique<link_send_counts>());
            return rte_cpu_to_be_16(candidate);
        }
        candidate = candidate <= 1 ? 65535 : static_cast<uint16_t>(candidate - 1);
    }
    return 0;
}

// The result is null for a port that was not allocated. The counters sit behind a unique_ptr, so
// their address does not move when other ports are added to the table.
link_send_counts* udp_port_allocator::send_counts(uint16_t udp_port)
{
    std::lock_guard<std::mutex> lock(_udp_mutex);
    auto it = _udp_ports_in_use.find(rte_be_to_cpu_16(udp_port));
    return it != _udp_ports_in_use.end() ? it->second.get() : nullptr;
}

dpdk_port::uptr dpdk_port::make(uint16_t port,
    size_t mtu,
    uint16_t num_queues,
    uint16_t num_desc,
    struct rte_mempool* rx_pktbuf_pool,
    struct rte_mempool* tx_pktbuf_pool,
    std::string ipv4_address,
    size_t arp_cache_size,
    offload_policy offloads)
{
    return std::make_unique<dpdk_port>(port, mtu, num_queues, num_desc, rx_pktbuf_pool, tx_pktbuf_pool,
        ipv4_address, arp_cache_size, offloads);
}

// Both pools must outlive the port, since its queues hold buffers from them until the destructor
// closes the device. The caller should read the queue count and MTU back from the port, as either
// may end up lower than asked.
dpdk_port::dpdk_port(uint16_t port,
    size_t mtu,
    uint16_t num_queues,
    uint16_t num_desc,
    struct rte_mempool* rx_pktbuf_pool,
    struct rte_mempool* tx_pktbuf_pool,
    std::string ipv4_address,
    size_t arp_cache_size,
    offload_policy offloads)
    : _id(port)
    , _mtu(mtu)
    , _mtu_requested(mtu)
    , _queue_count(num_queues)
    , _rx_pool(rx_pktbuf_pool)
    , _tx_pool(tx_pktbuf_pool)
    , _mac()
    , _ipv4(0)
    , _netmask(0)
    , _arp_cache(arp_cache_size)
{
    rte_spinlock_init(&_arp_spinlock);
    separate_rte_ipv4_addr(ipv4_address, _ipv4, _netmask);

    struct rte_eth_dev_info dev_info;
    std::memset(&dev_info, 0, sizeof(dev_info));
    // On failure dev_info stays zeroed, and the offload checks below refuse it.
    rte_eth_dev_info_get(_id, &dev_info);

    // With "optional" a missing checksum offload is not an error: it only sets the software flags
    // below.
    const bool required = offloads == offload_policy::required;
    const bool rx_cksum = (dev_info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_IPV4_CKSUM) != 0;
    const bool tx_cksum = (dev_info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_IPV4_CKSUM) != 0;
    if (!rx_cksum && required) {
        IXO_LOG_ERROR("DPDK",
            boost::format("%d: Only supports RX offloads 0x%0llx") % _id
                % static_cast<unsigned long long>(dev_info.rx_offload_capa));
        throw ixo::runtime_error("DPDK: Missing required RX offloads");
    }
    if (!tx_cksum && required) {
        IXO_LOG_ERROR("DPDK",
            boost::format("%d: Only supports TX offloads 0x%0llx") % _id
                % static_cast<unsigned long long>(dev_info.tx_offload_capa));
        throw ixo::runtime_error("DPDK: Missing required TX offloads");
    }
    _rx_cksum_sw = !rx_cksum;
    _tx_cksum_sw = !tx_cksum;
    // Built only now because it takes the transmit checksum flag, which has just been settled.
    _stage       = std::make_unique<tx_stage>(_id, 0, _tx_cksum_sw);
    if (_rx_cksum_sw || _tx_cksum_sw)
        IXO_LOG_INFO("DPDK",
            "Port " << _id << " (" << driver_of(dev_info) << ") has no IPv4 checksum offload on "
                    << (_rx_cksum_sw && _tx_cksum_sw ? "receive and transmit"
                               : _rx_cksum_sw        ? "receive"
                                                     : "transmit")
                    << " (RX offloads 0x" << std::hex << dev_info.rx_offload_capa << ", TX offloads 0x"
                    << dev_info.tx_offload_capa << std::dec
                    << "): with dpdk_offloads=optional the IPv4 header checksum "
                       "is handled in software there");

    // These fields must be filled before _settle_mtu runs: it picks its path by _kernel_backed,
    // reads the interface by _if_index, bounds the MTU by _ring and names _driver in its messages.
    _driver             = driver_of(dev_info);
    _device_frame_limit = dev_info.max_rx_pktlen;
    _kernel_backed      = is_kernel_backed(dev_info.driver_name);
    if (_kernel_backed) {
        _if_index = dev_info.if_index;
        // Either the device or its argument list can be null, and of_devargs is then given a null
        // text.
        _ring     = af_packet_ring::of_devargs(
                dev_info.device != nullptr && rte_dev_devargs(dev_info.device) != nullptr
                    ? rte_dev_devargs(dev_info.device)->args
                    : nullptr);
    }

    // A device without link-state interrupts refuses to be configured with
    // them; its link is read (polled) whenever it is needed instead.
    _lsc = dev_info.dev_flags != nullptr && (*dev_info.dev_flags & RTE_ETH_DEV_INTR_LSC) != 0;
    if (!_lsc && _kernel_backed)
        IXO_LOG_INFO("DPDK",
            "Port " << _id << " (" << _driver
                    << ") has no link-state interrupt, and its driver reports "
                       "the link always up: its kernel interface is watched "
                       "instead, for its state and its MTU");
    else if (!_lsc)
        IXO_LOG_INFO("DPDK",
            "Port " << _id << " (" << driver_of(dev_info)
                    << ") has no link-state interrupt: its link is polled");

    // Receive and transmit get the same number of queues, so the smaller limit counts: 8 queues
    // asked of a device with 4 receive and 2 transmit queues become 2.
    if (_queue_count > dev_info.max_rx_queues || _queue_count > dev_info.max_tx_queues) {
        _queue_count = std::min(dev_info.max_rx_queues, dev_info.max_tx_queues);
        IXO_LOG_WARNING("DPDK", boost::format("%d: Maximum queues supported is %d") % _id % _queue_count);
    }

    struct rte_eth_conf port_conf;
    std::memset(&port_conf, 0, sizeof(port_conf));
    // Configured with an MTU within what the device reports, which it cannot
    // refuse: beyond it, Ethernet's 1500 (or less, if that is beyond too),
    // not the device's odd limit (the tap's counts a VLAN tag its kernel
    // interface does not carry). The MTU wanted is set right after, where a
    // refusal is not fatal.
    const uint32_t max_mtu = device_max_mtu(dev_info);
    // A limit of 0 means the device reported none, so the wanted MTU is tried as it is.
    const bool mtu_fits    = max_mtu == 0 || _mtu <= max_mtu;
    // For a wanted 9000 and a device limit of 1496, min(1500, 1496) gives 1496, and the outer max
    // keeps the result from falling below Ethernet's least MTU.
    port_conf.rxmode.mtu   = static_cast<uint32_t>(
        mtu_fits ? _mtu : std::max<uint32_t>(std::min<uint32_t>(RTE_ETHER_MTU, max_mtu), RTE_ETHER_MIN_MTU));
    // Only offloads the device reported are switched on, as ethdev refuses a configuration that
    // asks for others.
    port_conf.rxmode.offloads = rx_cksum ? RTE_ETH_RX_OFFLOAD_IPV4_CKSUM : 0;
    port_conf.txmode.offloads = tx_cksum ? RTE_ETH_TX_OFFLOAD_IPV4_CKSUM : 0;
    port_conf.intr_conf.lsc   = _lsc ? 1 : 0;
    const uint16_t nb_queues  = static_cast<uint16_t>(_queue_count);
    if (rte_eth_dev_configure(_id, nb_queues, nb_queues, &port_conf) != 0) {
        IXO_LOG_ERROR("DPDK", "Failed to configure the device");
        throw ixo::runtime_error("DPDK: Failed to configure the device");
    }

    // Must follow the configure call and come before the ring check below, whose message names the
    // interface that this call looks up.
    _settle_mtu(max_mtu);

    // One count serves both directions, so it has to satisfy the receive and the transmit limits
    // alike.
    if (!desc_count_fits(num_desc, dev_info.rx_desc_lim)) {
        IXO_LOG_ERROR("DPDK",
            boost::format("%d: %d RX descriptors requested, but must be in [%d,%d]") % _id % num_desc
                % dev_info.rx_desc_lim.nb_min % dev_info.rx_desc_lim.nb_max);
        IXO_LOG_ERROR("DPDK",
            boost::format("Num RX descriptors must also be aligned to 0x%x") % dev_info.rx_desc_lim.nb_align);
        throw ixo::runtime_error("DPDK: Failed to allocate RX descriptors");
    }
    if (!desc_count_fits(num_desc, dev_info.tx_desc_lim)) {
        IXO_LOG_ERROR("DPDK",
            boost::format("%d: %d TX descriptors requested, but must be in [%d,%d]") % _id % num_desc
                % dev_info.tx_desc_lim.nb_min % dev_info.tx_desc_lim.nb_max);
        IXO_LOG_ERROR("DPDK",
            boost::format("Num TX descriptors must also be aligned to 0x%x") % dev_info.tx_desc_lim.nb_align);
        throw ixo::runtime_error("DPDK: Failed to allocate TX descriptors");
    }

    // Separate copies, because the device may adjust the two counts differently; the queues below
    // are set up with the adjusted values.
    uint16_t nb_rx_desc = num_desc;
    uint16_t nb_tx_desc = num_desc;
    if (rte_eth_dev_adjust_nb_rx_tx_desc(_id, &nb_rx_desc, &nb_tx_desc) != 0) {
        IXO_LOG_ERROR("DPDK", "Failed to configure the DMA queues ");
        throw ixo::runtime_error("DPDK: Failed to configure the DMA queues");
    }

    // af_packet copies each ring slot into one receive buffer and refuses a
    // receive queue whose buffers are smaller, with a line of its own that
    // names neither the setting nor the fix.
    if (_kernel_backed && _ring.rx_room() > rte_pktmbuf_data_room_size(_rx_pool)) {
        raise_logged(DPDK_LOG,
            "Port " + std::to_string(_id) + " (" + _driver + " on " + _iface
                + "): its packet ring's frames (framesz=" + std::to_string(_ring.framesz)
                + ") need receive buffers with a data room of " + std::to_string(_ring.rx_room())
                + " bytes, and these have " + std::to_string(rte_pktmbuf_data_room_size(_rx_pool))
                + ": lower the framesz device argument, or raise dpdk_mtu");
    }

    // The socket is -1 when it is unknown, which as unsigned equals SOCKET_ID_ANY, so the queue
    // memory may then come from any socket.
    const int socket             = rte_eth_dev_socket_id(_id);
    struct rte_eth_txconf txconf = dev_info.default_txconf;
    // The driver's default settings are kept except for the offloads, which are made the same as
    // those the port was configured with.
    txconf.offloads              = port_conf.txmode.offloads;
    for (uint16_t q = 0; q < nb_queues; ++q) {
        if (rte_eth_rx_queue_setup(
                _id, q, nb_rx_desc, static_cast<unsigned>(socket), &dev_info.default_rxconf, _rx_pool)
            < 0) {
            IXO_LOG_ERROR("DPDK", boost::format("Port %d: Could not init RX queue %d") % _id % q);
            throw ixo::runtime_error("DPDK: Failure to init RX queue");
        }
        if (rte_eth_tx_queue_setup(_id, q, nb_tx_desc, static_cast<unsigned>(socket), &txconf) < 0) {
            IXO_LOG_ERROR("DPDK", boost::format("Port %d: Could not init TX queue %d") % _id % q);
            throw ixo::runtime_error("DPDK: Failure to init TX queue");
        }
    }

    // Starting comes after the loop because ethdev needs each configured queue to be set up first.
    if (rte_eth_dev_start(_id) < 0) {
        IXO_LOG_ERROR("DPDK", boost::format("Port %d: Could not start device") % _id);
        throw ixo::runtime_error("DPDK: Failure to start device");
    }

    rte_eth_macaddr_get(_id, &_mac);
    // on_arp_frame passes this address to the ARP table with every frame, so it must be complete
    // before the port handles ARP.
    _rx_addr.ipv4    = _ipv4;
    _rx_addr.netmask = _netmask;
    _rx_addr.mac     = _mac;
    IXO_LOG_TRACE("DPDK", "Port " << _id << " MAC: " << eth_addr_to_string(_mac));
}

// Finds the MTU the port really carries and what bounds it. An ordinary device either takes the
// wanted MTU or is asked which one it kept. For a kernel-backed driver the answer of
// rte_eth_dev_set_mtu does not decide: the MTU is worked out from the request, the packet ring and
// the kernel interface.
void dpdk_port::_settle_mtu(uint32_t device_max)
{
    // ethdev checks an MTU against the frame limit the driver reports and
    // refuses one beyond it, saying so ("Frame size ... > device max frame
    // size"): a kernel-backed driver, which carries more, is not asked to.
    const bool beyond = device_max != 0 && _mtu > device_max;
    // The && skips the call for a kernel-backed port beyond the reported limit, so set is false
    // there without anything having failed.
    const bool set =
        !(_kernel_backed && beyond) && rte_eth_dev_set_mtu(_id, static_cast<uint16_t>(_mtu)) == 0;
    size_t carried = _mtu;
    if (_kernel_backed) {
        const kernel_iface k = read_kernel_iface(_if_index);
        _iface               = k.name;
        _iface_mtu.store(k.mtu, std::memory_order_relaxed);
        _iface_state.store(static_cast<uint8_t>(k.state), std::memory_order_relaxed);
        publish_iface_state(_id, k.state);
        carried = _kernel_backed_mtu(k.mtu, _bound);
    } else if (!set) {
        uint16_t current = 0;
        // After a refusal the device still has the MTU it was configured with, and that is read
        // back here.
        rte_eth_dev_get_mtu(_id, &current);
        carried = current;
        _bound  = mtu_bound::device;
    }
    // A refusal by an ordinary device is worth a warning even if the MTU read back is no lower.
    // For a kernel-backed driver only a lower result counts.
    const bool warned = carried < _mtu || (!set && !_kernel_backed);
    if (warned) {
        IXO_LOG_WARNING("DPDK", boost::format("Port %d: Could not set mtu to %d") % _id % _mtu);
        IXO_LOG_WARNING("DPDK", boost::format("Port %d: Current mtu=%d") % _id % carried);
        IXO_LOG_WARNING("DPDK", "Port " << _id << ": " << _bound_text(_bound, carried));
    }
    // _mtu records the outcome of bring-up; poll_kernel_iface later moves the current MTU through
    // _set_mtu_now and leaves _mtu alone.
    _mtu = carried;
    _set_mtu_now(carried);
    if (!warned)
        IXO_LOG_INFO("DPDK",
            "Port " << _id << " (" << _driver << (_kernel_backed ? " on " + _iface : std::string())
                    << ") runs at MTU " << _mtu << ": links on it carry frames of up to " << max_payload()
                    << " bytes each way");
}

// Starts from the MTU requested, not the current one, so the port can grow again. With 8000
// requested and a large enough ring, an interface that drops to 1500 and returns to 9000 takes the
// port to 1500 and back to 8000. The bound goes to the caller's variable so that const methods can
// ask without changing _bound.
size_t dpdk_port::_kernel_backed_mtu(uint32_t iface_mtu, mtu_bound& bound) const
{
    kernel_mtu_bound by;
    const size_t mtu = kernel_backed_mtu(_mtu_requested, _ring, iface_mtu, by);
    bound            = by == kernel_mtu_bound::ring ? mtu_bound::ring
                   : by == kernel_mtu_bound::iface  ? mtu_bound::iface
                                                    : mtu_bound::requested;
    return mtu;
}

// Each text names the setting that has to change for a larger MTU. A new mtu_bound value needs a
// case here, or its text stays empty.
std::string dpdk_port::_bound_text(mtu_bound bound, size_t mtu_now) const
{
    std::ostringstream out;
    switch (bound) {
        case mtu_bound::requested:
            out << "dpdk_mtu (" << _mtu_requested << "; 8000 when not set) bounds it: raise dpdk_mtu";
            if (!_kernel_backed)
                out << " (" << _driver << " reports frames of up to " << _device_frame_limit << " bytes)";
            break;
        case mtu_bound::device:
            out << _driver << " took no MTU above " << mtu_now << " (it reports frames of up to "
                << _device_frame_limit << " bytes): larger frames do not fit this device";
            break;
        case mtu_bound::ring: {
            // The suggested sizes are computed from the requested MTU, not the current one, so
            // following the advice makes room for the whole request in one step.
            const size_t slot = af_packet_ring::framesz_for(_mtu_requested);
            out << _driver << "'s packet ring frames (device argument framesz=" << _ring.framesz
                << ") hold Ethernet frames of " << _ring.tx_frame() << " bytes out and " << _ring.rx_frame()
                << " in: raise framesz (blocksz a multiple of it and of " << af_packet_ring::BLOCK_ALIGN
                << "), e.g. framesz=" << slot << ",blocksz=" << af_packet_ring::blocksz_for(slot)
                << " for MTU " << _mtu_requested;
            break;
        }
        case mtu_bound::iface:
            out << _driver << " carries what its kernel interface " << _iface << " carries, and that has MTU "
                << mtu_now << ": raise that interface's MTU (ip link set dev " << _iface << " mtu "
                << _mtu_requested << ")";
            break;
    }
    return out.str();
}

void dpdk_port::_set_mtu_now(size_t mtu)
{
    _mtu_now.store(mtu, std::memory_order_relaxed);
}

std::string dpdk_port::mtu_limit_text() const
{
    const size_t now = mtu();
    // _bound dates from bring-up. A kernel interface's MTU may have changed since, so the bound is
    // worked out again from the last MTU seen, into a local copy.
    mtu_bound bound  = _bound;
    if (_kernel_backed)
        _kernel_backed_mtu(_iface_mtu.load(std::memory_order_relaxed), bound);
    return "Port " + std::to_string(_id) + " runs at MTU " + std::to_string(now) + ": "
        + _bound_text(bound, now);
}

// Compares the interface with what the last call stored and logs only changes, so frequent calls
// do not flood the log. State and MTU are handled separately: an interface that is down still has
// its MTU followed.
void dpdk_port::poll_kernel_iface()
{
    if (!_kernel_backed)
        return;
    const kernel_iface k  = read_kernel_iface(_if_index);
    const iface_state was = kernel_iface_state();
    if (k.state != was) {
        _iface_state.store(static_cast<uint8_t>(k.state), std::memory_order_relaxed);
        // Publishes under the port id the same state that was just stored, so the two must be
        // changed together.
        publish_iface_state(_id, k.state);
        if (k.state == iface_state::up)
            IXO_LOG_INFO("DPDK", "Port " << _id << ": kernel interface " << _iface << " is up again");
        else
            IXO_LOG_WARNING("DPDK",
                "Port " << _id << ": kernel interface " << _iface << " is "
                        << (k.state == iface_state::gone ? "gone (deleted, or moved to another network "
                                                           "namespace): the port carries nothing"
                                                         : "down (or its peer is): the port carries "
                                                           "nothing until it is up"));
    }
    // A deleted interface has no MTU: the port keeps the one it had.
    const uint32_t was_mtu = _iface_mtu.load(std::memory_order_relaxed);
    if (k.state == iface_state::gone || k.mtu == was_mtu)
        return;
    // Stored even if the port's own MTU turns out unchanged, so that the next poll does not take
    // the same value for a change.
    _iface_mtu.store(k.mtu, std::memory_order_relaxed);
    mtu_bound bound;
    const size_t before = mtu();
    const size_t now    = _kernel_backed_mtu(k.mtu, bound);
    // With 8000 requested and a large enough ring, an interface going from 9000 to 9500 changes
    // nothing for the port.
    if (now == before)
        return;
    _set_mtu_now(now);
    if (now < before)
        IXO_LOG_WARNING("DPDK",
            "Port " << _id << ": kernel interface " << _iface << " now has MTU " << k.mtu
                    << ": the port carries MTU " << now << ", and send frames of more than " << max_payload()
                    << " bytes are refused and counted on their link "
                       "(send_dropped_oversize)");
    else
        IXO_LOG_INFO("DPDK",
            "Port " << _id << ": kernel interface " << _iface << " has MTU " << k.mtu
                    << " again: the port carries MTU " << now);
}

dpdk_port::~dpdk_port()
{
    // The device is stopped before it is closed, as ethdev requires.
    rte_eth_dev_stop(_id);
    publish_iface_state(_id, iface_state::none);
    // Closing releases the queues and the buffers they hold while the pools
    // still exist; the context frees the pools right after the ports.
    rte_eth_dev_close(_id);

    // Taking the lock waits for a thread that is still inside one of the ARP methods before the
    // table is emptied.
    spin_guard guard(&_arp_spinlock);
    _arp_cache.clear();
}

size_t dpdk_port::arp_cache_entries()
{
    spin_guard guard(&_arp_spinlock);
    return _arp_cache.size();
}

// An entry whose MAC is all zero has not been resolved yet and counts as missing. On false, mac is
// left unwritten.
bool dpdk_port::arp_lookup(uint32_t ipv4, struct rte_ether_addr* mac)
{
    spin_guard guard(&_arp_spinlock);
    const arp_entry* entry = _arp_cache.find(ipv4);
    if (entry == nullptr || rte_is_zero_ether_addr(&entry->mac))
        return false;
    // Copied while the lock is held, because the entry belongs to the table and may change once
    // the lock is released.
    rte_ether_addr_copy(&entry->mac, mac);
    return true;
}

arp_frame_decision dpdk_port::on_arp_frame(const struct rte_arp_hdr& frame)
{
    // The clock is read before the lock is taken, which keeps the time spent holding the spinlock
    // short.
    const uint64_t now = now_us();
    spin_guard guard(&_arp_spinlock);
    return _arp_cache.on_frame(frame, _rx_addr, now);
}

// The table only hands back what is to be done in out; the lock is free again by the time the
// caller carries it out.
void dpdk_port::arp_tick(std::vector<arp_action>& out)
{
    const uint64_t now = now_us();
    spin_guard guard(&_arp_spinlock);
    _arp_cache.on_tick(now, out);
}

void dpdk_port::set_arp_timing(const arp_timing& timing)
{
    spin_guard guard(&_arp_spinlock);
    _arp_cache.set_timing(timing);
}

arp_timing dpdk_port::get_arp_timing()
{
    // Returns a copy made under the lock, so a concurrent set_arp_timing cannot leave the caller
    // with a mix of old and new values.
    spin_guard guard(&_arp_spinlock);
    return _arp_cache.timing();
}

// The whole decision, with whatever it does to the waiter, happens under one hold of the lock, so
// no ARP frame or tick can be handled halfway through it.
arp_resolve_decision dpdk_port::resolve(uint32_t ipv4, arp_waiter& waiter)
{
    spin_guard guard(&_arp_spinlock);
    return _arp_cache.on_resolve(ipv4, waiter);
}

bool dpdk_port::pin(uint32_t ipv4, struct rte_ether_addr* mac)
{
    // The same lock guards on_arp_frame and arp_tick, so the table cannot change between finding
    // the entry and pinning it.
    spin_guard guard(&_arp_spinlock);
    return _arp_cache.pin(ipv4, mac);
}

void dpdk_port::unpin(uint32_t ipv4)
{
    spin_guard guard(&_arp_spinlock);
    _arp_cache.unpin(ipv4);
}

}}} // namespace ixo::transport::dpdk
