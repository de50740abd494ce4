/*
 * Brings an Ethernet device up through DPDK, keeps the port's ARP table behind a spinlock, and
 * hands out UDP port numbers with a counter block for each. The dpdk_port constructor does the
 * whole bring-up in a fixed order: parse the address, read the device's abilities, configure, set
 * the MTU, size and set up the queues, start, then read the MAC. It adapts some settings to the
 * device, such as queue count, MTU and checksum handling, and throws on the others. After that,
 * the ARP methods take the spinlock and pass the work to _arp_cache. The UDP allocator is separate
 * from this and uses its own mutex.
 */
#include "transport/ixo-dpdk/dpdk_port.hpp"
#include "transport/ixo-dpdk/log_component.hpp"
#include "transport/ixo-dpdk/raise_logged.hpp"
#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <arpa/inet.h>
#include <boost/algorithm/string.hpp>
#include <boost/format.hpp>
#include <rte_byteorder.h>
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
    // A copied guard would release the same lock twice, so copying is ruled out.
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    // Not owned, so the lock must outlive the guard. In the port's destructor this holds because
    // the local guard is destroyed before the port's members are.
    rte_spinlock_t* _lock;
};

// The ARP table's clock: monotonic microseconds (vDSO, no system call).
uint64_t now_us()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The mask test works for an alignment that is a power of two. With an alignment of 32, 512 & 31
// is 0 and fits, while 500 & 31 is 20 and is refused. Both range limits are inclusive.
bool desc_count_fits(uint16_t count, const struct rte_eth_desc_lim& lim)
{
    // A driver that reports no alignment imposes none.
    const uint16_t align = lim.nb_align == 0 ? 1 : lim.nb_align;
    return count >= lim.nb_min && count <= lim.nb_max && (count & (align - 1)) == 0;
}

// The largest MTU the device reports it takes: its frame limit less the
// overhead ethdev itself assumes (it validates MTUs the same way), and at
// most its max_mtu. 0 when it reports no frame limit.
uint32_t device_max_mtu(const struct rte_eth_dev_info& info)
{
    // A max_mtu of UINT16_MAX means the driver set no MTU limit of its own, so the overhead falls
    // back to the 14-byte header plus the 4-byte CRC. A frame limit of 1518 then gives an MTU of
    // 1500. With a frame limit of 9618 and a max_mtu of 9600 the overhead is 18 and the result is
    // 9600.
    const uint32_t overhead = info.max_mtu != UINT16_MAX && info.max_rx_pktlen > info.max_mtu
                                  ? info.max_rx_pktlen - info.max_mtu
                                  : RTE_ETHER_HDR_LEN + RTE_ETHER_CRC_LEN;
    // Tested before the subtraction below, which is unsigned and would wrap to a huge MTU.
    if (info.max_rx_pktlen <= overhead)
        return 0;
    return std::min<uint32_t>(info.max_rx_pktlen - overhead, info.max_mtu);
}

// MTU of the kernel interface with that index (in this network namespace);
// 0 when there is none or it cannot be read.
uint32_t kernel_iface_mtu(unsigned if_index, std::string& name)
{
    char ifname[IF_NAMESIZE] = {};
    if (if_index == 0 || if_indextoname(if_index, ifname) == nullptr)
        return 0;
    // The name is handed back before the MTU is read, so the caller may get a name together with a
    // result of 0.
    name = ifname;
    // The socket carries no traffic; it is only the handle that the interface ioctl needs.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct ifreq req;
    std::memset(&req, 0, sizeof(req));
    // At most one byte less than the field is copied, so the zero left by the memset always ends
    // the name.
    std::memcpy(req.ifr_name, ifname, std::min(sizeof(req.ifr_name) - 1, std::strlen(ifname)));
    const int rc = ioctl(fd, SIOCGIFMTU, &req);
    close(fd);
    return rc == 0 && req.ifr_mtu > 0 ? static_cast<uint32_t>(req.ifr_mtu) : 0;
}

// af_packet carries what its kernel interface carries (up to its frame
// size, a device argument), whatever frame limit it reports.
bool carries_kernel_mtu(const char* driver_name)
{
    return driver_name != nullptr && std::strcmp(driver_name, "net_af_packet") == 0;
}

const char* driver_of(const struct rte_eth_dev_info& info)
{
    // The result goes straight into log streams, which must not be given a null char pointer.
    return info.driver_name != nullptr ? info.driver_name : "unknown";
}

} // namespace

// The match is exact and case-sensitive, so "Required" is refused. No return follows the last
// statement, so the function relies on raise_logged leaving by an exception.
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
    // character. Each one gives two lowercase digits, so 0x0a becomes "0a".
    return str(boost::format("%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx")
               % unsigned(b[0]) % unsigned(b[1]) % unsigned(b[2]) % unsigned(b[3])
               % unsigned(b[4]) % unsigned(b[5]));
}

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
    boost::split(result, addr, [](char c) { return c == '/'; }, boost::token_compress_off);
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
    // strtol skips leading blanks and accepts a sign, so the first character must itself be a
    // digit: " 24" and "+24" are refused. The end check refuses "24x", and errno catches a number
    // too large for a long.
    const bool digits_only = !prefix_text.empty() && std::isdigit(static_cast<unsigned char>(prefix_text[0]))
                             && *end == '\0' && errno == 0;
    if (!digits_only || prefix < 1 || prefix > 32)
        refuse("has an invalid prefix length");
    ipv4    = parsed.s_addr;
    // The shift runs from 31 down to 0. A prefix of 0 would shift a 32-bit value by 32, which is
    // undefined, and this is why the range starts at 1. For /24 the shift is 8 and the mask
    // 0xffffff00 before the byte swap.
    netmask = rte_cpu_to_be_32(~uint32_t(0) << (32 - prefix));
}

// The argument and the result are in network byte order, while the map's keys are in host order. A
// nonzero argument asks for that very port; 0 asks for any free one. A result of 0 means failure:
// the port is already taken, or none is left.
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
            // The search runs downwards and the next one resumes just below the port given out, so
            // consecutive calls do not rescan the ports above. After port 1 the stored value is 0,
            // which the next call skips before wrapping to 65535.
            _next_udp_port = static_cast<uint16_t>(candidate - 1);
            _udp_ports_in_use.emplace(candidate, std::make_unique<link_send_counts>());
            return rte_cpu_to_be_16(candidate);
        }
        candidate = candidate <= 1 ? 65535 : static_cast<uint16_t>(candidate - 1);
    }
    return 0;
}

// Takes the port in network byte order and returns null for one that was not allocated. The map
// keeps ownership of the counters. The mutex covers the lookup only, not the caller's later use of
// the pointer.
link_send_counts* udp_port_allocator::send_counts(uint16_t udp_port)
{
    std::lock_guard<std::mutex> lock(_udp_mutex);
    // The key must be swapped to host order, as alloc stores it; a raw network-order value would
    // find another port's entry or none.
    auto it = _udp_ports_in_use.find(rte_be_to_cpu_16(udp_port));
    return it != _udp_ports_in_use.end() ? it->second.get() : nullptr;
}

// Failures come out as the constructor's exceptions, never as a null pointer.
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
    return std::make_unique<dpdk_port>(port, mtu, num_queues, num_desc, rx_pktbuf_pool,
        tx_pktbuf_pool, ipv4_address, arp_cache_size, offloads);
}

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
    , _queue_count(num_queues)
    , _rx_pool(rx_pktbuf_pool)
    , _tx_pool(tx_pktbuf_pool)
    , _mac()
    , _ipv4(0)
    , _netmask(0)
    , _arp_cache(arp_cache_size)
{
    // The lock must be initialised before any method can build a spin_guard on it.
    rte_spinlock_init(&_arp_spinlock);
    // Parsed before any call on the device, so a bad address throws while the device is still
    // untouched.
    separate_rte_ipv4_addr(ipv4_address, _ipv4, _netmask);

    struct rte_eth_dev_info dev_info;
    std::memset(&dev_info, 0, sizeof(dev_info));
    // On failure dev_info stays zeroed, and the offload checks below refuse it.
    rte_eth_dev_info_get(_id, &dev_info);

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
    // Receive and transmit are decided separately: under the optional policy a device with only
    // the receive offload gets false here and true for transmit. Under the required policy both
    // are false by this point, since a missing offload has already thrown.
    _rx_cksum_sw = !rx_cksum;
    _tx_cksum_sw = !tx_cksum;
    if (_rx_cksum_sw || _tx_cksum_sw)
        IXO_LOG_INFO("DPDK", "Port " << _id << " (" << driver_of(dev_info)
                                     << ") has no IPv4 checksum offload on "
                                     << (_rx_cksum_sw && _tx_cksum_sw ? "receive and transmit"
                                         : _rx_cksum_sw ? "receive" : "transmit")
                                     << " (RX offloads 0x" << std::hex << dev_info.rx_offload_capa
                                     << ", TX offloads 0x" << dev_info.tx_offload_capa << std::dec
                                     << "): with dpdk_offloads=optional the IPv4 header checksum "
                                        "is handled in software there");

    // A device without link-state interrupts refuses to be configured with
    // them; its link is read (polled) whenever it is needed instead.
    _lsc = dev_info.dev_flags != nullptr && (*dev_info.dev_flags & RTE_ETH_DEV_INTR_LSC) != 0;
    // carries_kernel_mtu serves here as the test for the af_packet driver, whose link state says
    // nothing useful, hence a warning rather than the plain notice below.
    if (!_lsc && carries_kernel_mtu(dev_info.driver_name))
        IXO_LOG_WARNING("DPDK", "Port " << _id << " (" << driver_of(dev_info)
                                        << ") has no link-state interrupt, and its driver reports "
                                           "the link always up: a peer or interface going down "
                                           "is not seen");
    else if (!_lsc)
        IXO_LOG_INFO("DPDK", "Port " << _id << " (" << driver_of(dev_info)
                                     << ") has no link-state interrupt: its link is polled");

    if (_queue_count > dev_info.max_rx_queues || _queue_count > dev_info.max_tx_queues) {
        // One count serves both directions, so the smaller limit wins: 4 wanted with 8 receive and
        // 2 transmit queues gives 2.
        _queue_count = std::min(dev_info.max_rx_queues, dev_info.max_tx_queues);
        IXO_LOG_WARNING("DPDK",
            boost::format("%d: Maximum queues supported is %d") % _id % _queue_count);
    }

    struct rte_eth_conf port_conf;
    std::memset(&port_conf, 0, sizeof(port_conf));
    // Configured with an MTU within what the device reports, which it cannot
    // refuse: beyond it, Ethernet's 1500 (or less, if that is beyond too),
    // not the device's odd limit (the tap's counts a VLAN tag its kernel
    // interface does not carry). The MTU wanted is set right after, where a
    // refusal is not fatal.
    const uint32_t max_mtu = device_max_mtu(dev_info);
    // A limit of 0 means unknown, and the wanted MTU is then tried as it is.
    const bool mtu_fits    = max_mtu == 0 || _mtu <= max_mtu;
    // With 9000 wanted, a limit of 4000 configures 1500 and a limit of 1400 configures 1400. The
    // outer max keeps the value from going under Ethernet's minimum MTU.
    port_conf.rxmode.mtu   = static_cast<uint32_t>(
        mtu_fits ? _mtu : std::max<uint32_t>(std::min<uint32_t>(RTE_ETHER_MTU, max_mtu), RTE_ETHER_MIN_MTU));
    // Only offloads the device reports are requested, since rte_eth_dev_configure refuses others.
    port_conf.rxmode.offloads = rx_cksum ? RTE_ETH_RX_OFFLOAD_IPV4_CKSUM : 0;
    port_conf.txmode.offloads = tx_cksum ? RTE_ETH_TX_OFFLOAD_IPV4_CKSUM : 0;
    port_conf.intr_conf.lsc   = _lsc ? 1 : 0;
    const uint16_t nb_queues  = static_cast<uint16_t>(_queue_count);
    if (rte_eth_dev_configure(_id, nb_queues, nb_queues, &port_conf) != 0) {
        IXO_LOG_ERROR("DPDK", "Failed to configure the device");
        throw ixo::runtime_error("DPDK: Failed to configure the device");
    }

    if (rte_eth_dev_set_mtu(_id, static_cast<uint16_t>(_mtu)) != 0) {
        IXO_LOG_WARNING("DPDK", boost::format("Port %d: Could not set mtu to %d") % _id % _mtu);
        uint16_t current_mtu = 0;
        rte_eth_dev_get_mtu(_id, &current_mtu);
        IXO_LOG_WARNING("DPDK", boost::format("Port %d: Current mtu=%d") % _id % current_mtu);
        std::string ifname;
        // The kernel interface is asked only for af_packet. Other drivers get 0 here, which leads
        // to the MTU the device reports.
        const uint32_t kernel_mtu = carries_kernel_mtu(dev_info.driver_name)
                                        ? kernel_iface_mtu(dev_info.if_index, ifname)
                                        : 0;
        // With 8000 wanted, a kernel MTU of 9000 keeps 8000 despite the refusal, while a kernel
        // MTU of 1500 makes the port take over the device's current MTU.
        if (kernel_mtu >= _mtu) {
            IXO_LOG_WARNING("DPDK", "Port " << _id << " keeps MTU " << _mtu << ": "
                                         << driver_of(dev_info) << " reports a frame limit of "
                                         << dev_info.max_rx_pktlen
                                         << " bytes, but it carries what its kernel interface "
                                         << ifname << " carries, and that has MTU " << kernel_mtu
                                         << " (its frame size device argument must hold the "
                                            "frames too)");
        } else {
            _mtu = current_mtu;
        }
    }

    // The same count is used for both rings, so it must satisfy the receive limits here and the
    // transmit limits below.
    if (!desc_count_fits(num_desc, dev_info.rx_desc_lim)) {
        IXO_LOG_ERROR("DPDK",
            boost::format("%d: %d RX descriptors requested, but must be in [%d,%d]") % _id
                % num_desc % dev_info.rx_desc_lim.nb_min % dev_info.rx_desc_lim.nb_max);
        IXO_LOG_ERROR("DPDK",
            boost::format("Num RX descriptors must also be aligned to 0x%x")
                % dev_info.rx_desc_lim.nb_align);
        throw ixo::runtime_error("DPDK: Failed to allocate RX descriptors");
    }
    if (!desc_count_fits(num_desc, dev_info.tx_desc_lim)) {
        IXO_LOG_ERROR("DPDK",
            boost::format("%d: %d TX descriptors requested, but must be in [%d,%d]") % _id
                % num_desc % dev_info.tx_desc_lim.nb_min % dev_info.tx_desc_lim.nb_max);
        IXO_LOG_ERROR("DPDK",
            boost::format("Num TX descriptors must also be aligned to 0x%x")
                % dev_info.tx_desc_lim.nb_align);
        throw ixo::runtime_error("DPDK: Failed to allocate TX descriptors");
    }

    // Separate copies, because the adjust call writes the counts it settles on back through the
    // pointers. The queue setup must use these and not num_desc.
    uint16_t nb_rx_desc = num_desc;
    uint16_t nb_tx_desc = num_desc;
    if (rte_eth_dev_adjust_nb_rx_tx_desc(_id, &nb_rx_desc, &nb_tx_desc) != 0) {
        IXO_LOG_ERROR("DPDK", "Failed to configure the DMA queues ");
        throw ixo::runtime_error("DPDK: Failed to configure the DMA queues");
    }

    // Places the rings in memory on the device's own NUMA node. An answer of -1 is SOCKET_ID_ANY,
    // and it keeps that meaning through the cast to unsigned.
    const int socket = rte_eth_dev_socket_id(_id);
    struct rte_eth_txconf txconf = dev_info.default_txconf;
    // The driver's default transmit settings are kept, except that the queue offloads are made to
    // match what the port was configured with.
    txconf.offloads              = port_conf.txmode.offloads;
    // Queues can be set up only after the device is configured, and all of them must exist before
    // it is started. Every receive queue draws its buffers from the one receive pool.
    for (uint16_t q = 0; q < nb_queues; ++q) {
        if (rte_eth_rx_queue_setup(_id, q, nb_rx_desc, static_cast<unsigned>(socket),
                &dev_info.default_rxconf, _rx_pool)
            < 0) {
            IXO_LOG_ERROR("DPDK", boost::format("Port %d: Could not init RX queue %d") % _id % q);
            throw ixo::runtime_error("DPDK: Failure to init RX queue");
        }
        if (rte_eth_tx_queue_setup(_id, q, nb_tx_desc, static_cast<unsigned>(socket), &txconf)
            < 0) {
            IXO_LOG_ERROR("DPDK", boost::format("Port %d: Could not init TX queue %d") % _id % q);
            throw ixo::runtime_error("DPDK: Failure to init TX queue");
        }
    }

    if (rte_eth_dev_start(_id) < 0) {
        IXO_LOG_ERROR("DPDK", boost::format("Port %d: Could not start device") % _id);
        throw ixo::runtime_error("DPDK: Failure to start device");
    }

    rte_eth_macaddr_get(_id, &_mac);
    // Gathers the port's address, mask and MAC in one record, filled last because the MAC has only
    // just been read.
    _rx_addr.ipv4    = _ipv4;
    _rx_addr.netmask = _netmask;
    _rx_addr.mac     = _mac;
    IXO_LOG_TRACE("DPDK", "Port " << _id << " MAC: " << eth_addr_to_string(_mac));
}

dpdk_port::~dpdk_port()
{
    // ethdev requires a port to be stopped before it is closed.
    rte_eth_dev_stop(_id);
    // Closing releases the queues and the buffers they hold while the pools
    // still exist; the context frees the pools right after the ports.
    rte_eth_dev_close(_id);

    // Taking the lock waits for any holder still inside the table before it is emptied.
    spin_guard guard(&_arp_spinlock);
    _arp_cache.clear();
}


size_t dpdk_port::arp_cache_entries()
{
    spin_guard guard(&_arp_spinlock);
    return _arp_cache.size();
}

// Returns false and leaves mac untouched when the address is unknown. The MAC is copied out under
// the lock, so the caller never holds a pointer into the table.
bool dpdk_port::arp_lookup(uint32_t ipv4, struct rte_ether_addr* mac)
{
    spin_guard guard(&_arp_spinlock);
    const arp_entry* entry = _arp_cache.find(ipv4);
    // An all-zero MAC marks an entry that exists but has no answer yet, so it counts as not found.
    if (entry == nullptr || rte_is_zero_ether_addr(&entry->mac))
        return false;
    rte_ether_addr_copy(&entry->mac, mac);
    return true;
}

arp_frame_decision dpdk_port::on_arp_frame(const struct rte_arp_hdr& frame)
{
    // The clock is read before the lock is taken, which keeps the time the lock is held short.
    const uint64_t now = now_us();
    spin_guard guard(&_arp_spinlock);
    // The port's own address and MAC go along, so the table can judge the frame against them.
    return _arp_cache.on_frame(frame, _ipv4, _mac, now);
}

arp_resolve_decision dpdk_port::resolve(uint32_t ipv4, arp_waiter& waiter)
{
    // The table is examined and changed within one hold of the lock, so no ARP frame can be
    // processed in between. The lock is free again once the decision is returned, so the table may
    // have moved on by the time the caller acts.
    spin_guard guard(&_arp_spinlock);
    return _arp_cache.on_resolve(ipv4, waiter);
}

bool dpdk_port::pin(uint32_t ipv4, struct rte_ether_addr* mac)
{
    // An rte_spinlock_t is not recursive: nothing called from here may enter another port method
    // that takes the lock, or the thread would spin on itself forever.
    spin_guard guard(&_arp_spinlock);
    return _arp_cache.pin(ipv4, mac);
}

void dpdk_port::unpin(uint32_t ipv4)
{
    spin_guard guard(&_arp_spinlock);
    _arp_cache.unpin(ipv4);
}

}}} // namespace ixo::transport::dpdk
