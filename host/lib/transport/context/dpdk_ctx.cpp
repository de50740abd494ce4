#include "transport/context/dpdk_ctx.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include "transport/arp/arp_table.hpp"
#include "transport/bringup/ctx_diagnostics.hpp"
#include "transport/bringup/ctx_settings.hpp"
#include "transport/bringup/eal_files.hpp"
#include "transport/bringup/eal_args.hpp"
#include "transport/bringup/hugepage_check.hpp"
#include "transport/bringup/nic_settings.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/iface_watch.hpp"
#include "transport/bringup/intr_sync.hpp"
#include "transport/context/telemetry.hpp"
#include "transport/wire/wire.hpp"
#include "utils/key_check.hpp"
#include "utils/prefs.hpp"
#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <ixo/utils/sleep.hpp>
#include <arpa/inet.h>
#include <signal.h>
#include <boost/format.hpp>
#include <rte_cycles.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_pdump.h>
#include <rte_version.h>
#include <algorithm>
#include <set>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace ixo { namespace transport { namespace dpdk {

// Guards creation and destruction of the context. Both are constant
// initialised, and the mutex, defined first, is destroyed last.
std::mutex global_ctx_mutex;
std::shared_ptr<dpdk_ctx> global_ctx;

// Defined after global_ctx, so destroyed before it at exit. An attached link
// holds the context and its service holds the link: a program that exits
// without detaching would keep the context, its workers polling and the EAL
// up after global_ctx lets go. This stops the workers and drops the services
// (and with them their links) first, so that global_ctx is the last holder.
struct global_ctx_exit_guard
{
    ~global_ctx_exit_guard();
} global_ctx_exit;

global_ctx_exit_guard::~global_ctx_exit_guard()
{
    std::shared_ptr<dpdk_ctx> ctx;
    {
        std::lock_guard<std::mutex> lock(global_ctx_mutex);
        ctx = global_ctx;
    }
    if (ctx)
        ctx->_drop_services();
}

namespace {

constexpr uint32_t DEFAULT_MBUF_CACHE_SIZE        = 315;
constexpr uint32_t DEFAULT_DPDK_LINK_INIT_TIMEOUT = 1000; // ms
constexpr uint16_t DPDK_DEFAULT_RING_SIZE         = 512;  // descriptors per queue

constexpr int LINK_WAIT_STEP_MS = 250;
// How soon the link wait notices cancel_init.
constexpr int CANCEL_CHECK_MS = 10;

// Ranges of the numeric settings (the pools' in ctx_settings.cpp). The link
// wait: an hour; longer is a mistake, not a slow link.
constexpr long long MAX_LINK_TIMEOUT_MS = 3600000;
// Requests a service queue holds: the ring depth is one more, a power of two.
constexpr size_t IO_SERVICE_QUEUE_DEPTH = 32;
// Per-packet private area of a receive buffer.
constexpr unsigned RX_PRIV_SIZE = 40;
// Data room beyond the MTU: for receive the default headroom (128) and what
// the drivers want beyond the MTU, the most being virtio's (its 12-byte net
// header, the Ethernet header and a VLAN tag: its receive queue refuses a
// pool with less); for transmit the headroom up to the packet start
// (TX_ROOM_EXTRA).
constexpr size_t RX_ROOM_EXTRA = 158;

// Every "dpdk_" key the context, the ports and the EAL read: others are
// warned about as likely typos.
std::vector<std::string> known_setting_keys()
{
    std::vector<std::string> keys           = {"dpdk_mtu", "dpdk_num_mbufs", "dpdk_mbuf_cache_size",
                  "dpdk_link_timeout", "dpdk_arp_cache_size", "dpdk_mac", "dpdk_ipv4", "dpdk_lcore", "dpdk_num_desc",
                  "dpdk_num_queues", "dpdk_offloads"};
    const std::vector<std::string> eal_keys = eal_args::keys();
    keys.insert(keys.end(), eal_keys.begin(), eal_keys.end());
    return keys;
}

// Why DPDK runs with its own defaults: the preference files seen and the
// missing selection. Empty when a DPDK section was selected.
std::string dpdk_section_missing(const device_addr_t& user_args)
{
    if (ixo::prefs::selects_section(user_args, "use_dpdk"))
        return "";
    const std::string selector = user_args.has_key("use_dpdk")
        ? "use_dpdk=" + printable(user_args["use_dpdk"]) + " names no section"
        : "no use_dpdk in the arguments";
    return ixo::prefs::describe_files() + ". No DPDK preference section was selected (" + selector
        + "): the EAL starts with DPDK's defaults for what the arguments leave "
          "out (file prefix \"rte\", every lcore, PCI probing)";
}

// "dpdk_arp_cache_size", the bound on each port's learned ARP entries. Read
// signed: a negative count would otherwise wrap to an unbounded cache.
size_t arp_cache_size_of(const device_addr_t& dpdk_args)
{
    const long long size =
        dpdk_args.cast<long long>("dpdk_arp_cache_size", static_cast<long long>(DEFAULT_ARP_CACHE_SIZE));
    if (size < 0) {
        const std::string msg =
            "Invalid dpdk_arp_cache_size (must be 0 or more): " + printable(dpdk_args["dpdk_arp_cache_size"]);
        raise_logged<ixo::value_error>(DPDK_LOG, msg);
    }
    return static_cast<size_t>(size);
}

// "dpdk_offloads" of a NIC's settings, else of the DPDK section; required
// when neither has it.
offload_policy offloads_of(const device_addr_t& nic_conf, const device_addr_t& dpdk_args)
{
    if (nic_conf.has_key("dpdk_offloads"))
        return parse_offload_policy(nic_conf["dpdk_offloads"]);
    if (dpdk_args.has_key("dpdk_offloads"))
        return parse_offload_policy(dpdk_args["dpdk_offloads"]);
    return offload_policy::required;
}

} // namespace

dpdk_ctx::sptr dpdk_ctx::get()
{
    std::lock_guard<std::mutex> lock(global_ctx_mutex);
    if (!global_ctx)
        global_ctx = std::make_shared<dpdk_ctx>();
    return global_ctx;
}

void dpdk_ctx::release_global()
{
    sptr last;
    {
        std::lock_guard<std::mutex> lock(global_ctx_mutex);
        last = std::move(global_ctx);
    }
    // The destructor may take the mutex itself.
    last.reset();
}

dpdk_ctx::dpdk_ctx() : _init_done(false) {}

dpdk_ctx::~dpdk_ctx()
{
    // Runs while global_ctx itself lets go of the context, which leaves it
    // empty; it must not be touched from here.
    std::lock_guard<std::mutex> lock(global_ctx_mutex);
    // The watches read ports and services; a check running now ends first.
    _drop_watch.reset();
    _iface_watch.reset();
    // Telemetry commands answer null from here on; one running now ends first.
    telemetry::detach(this);
    // A worker polls its ports and uses the pools and the EAL, and a user may
    // still hold its service: every worker is stopped before any of them goes.
    bool service_held = _service_held_by_user;
    for (const auto& entry : _io_service_ports) {
        entry.first->stop();
        service_held = service_held || entry.first.use_count() > 1;
    }
    _io_service_ports.clear();
    // Ports close their devices, which hands their queues' buffers back
    // before the pools go.
    _port_table.clear();
    for (struct rte_mempool* pool : _rx_pools)
        rte_mempool_free(pool);
    for (struct rte_mempool* pool : _tx_pools)
        rte_mempool_free(pool);
    _rx_pools.clear();
    _tx_pools.clear();
    if (!_eal_ready)
        return;
    // A service destroyed later still frees its queue's ring, which
    // rte_eal_cleanup would have unmapped.
    if (service_held) {
        IXO_LOG_WARNING("DPDK",
            "An I/O service is still held at DPDK shutdown; the EAL is "
            "left up for it");
        return;
    }
    rte_pdump_uninit();
    const bool primary = rte_eal_process_type() == RTE_PROC_PRIMARY;
    rte_eal_cleanup();
    // Nothing of the prefix stays behind a clean exit; secondary processes
    // had the files as long as this primary ran.
    if (primary)
        remove_eal_files(_file_prefix, _runtime_dir,
            _huge_dir.empty() ? std::vector<std::string>{} : std::vector<std::string>{_huge_dir});
}

void dpdk_ctx::_drop_services()
{
    // The drop watch and the telemetry commands read the services.
    _drop_watch.reset();
    telemetry::detach(this);
    for (const auto& entry : _io_service_ports) {
        entry.first->stop();
        // A user's reference besides this one outlives the drop below.
        _service_held_by_user = _service_held_by_user || entry.first.use_count() > 1;
    }
    // Services nobody else holds go now, and the links attached to them
    // with them.
    auto services = std::move(_io_service_ports);
    _io_service_ports.clear();
    services.clear();
}

std::string dpdk_ctx::_file_prefix_of(const device_addr_t& dpdk_args)
{
    // The EAL's own default.
    return dpdk_args.has_key("dpdk_file_prefix") ? dpdk_args["dpdk_file_prefix"] : "rte";
}

void dpdk_ctx::init(const device_addr_t& user_args)
{
    std::lock_guard<std::mutex> lock(_init_mutex);
    if (_init_done)
        return;

    IXO_LOG_DEBUG("DPDK", "DPDK version: " << rte_version());
    const device_addr_t dpdk_args = ixo::prefs::get_dpdk_args(user_args);
    std::set<std::string> warned_keys;
    ixo::prefs::warn_unknown_keys(dpdk_args, known_setting_keys(), "dpdk_", warned_keys);
    const std::string section_missing = dpdk_section_missing(user_args);
    if (!section_missing.empty())
        IXO_LOG_WARNING("DPDK", section_missing);
    // Checked against their ranges before anything uses them, the hugepage
    // check and the EAL included.
    const pool_settings pools = pool_settings::read(dpdk_args);
    _mtu                      = pools.mtu;
    _num_mbufs                = pools.num_mbufs;
    _mbuf_cache_size          = static_cast<int>(read_setting(
                 dpdk_args, "dpdk_mbuf_cache_size", DEFAULT_MBUF_CACHE_SIZE, 0, RTE_MEMPOOL_CACHE_MAX_SIZE));
    _link_timeout             = static_cast<int>(
        read_setting(dpdk_args, "dpdk_link_timeout", DEFAULT_DPDK_LINK_INIT_TIMEOUT, 0, MAX_LINK_TIMEOUT_MS));
    _arp_cache_size = arp_cache_size_of(dpdk_args);
    offloads_of(device_addr_t(), dpdk_args); // refuses a bad value before the EAL starts
    check_hugepages(dpdk_args, pools, configured_nics::find(user_args).count(), hugepage_state::read());
    _eal_init(dpdk_args);

    const uint16_t num_dev = rte_eth_dev_count_avail();
    if (num_dev == 0) {
        if (!section_missing.empty())
            IXO_LOG_ERROR("DPDK", section_missing);
        IXO_LOG_ERROR("DPDK", "No available DPDK devices (ports) found!");
        throw ixo::runtime_error("No available DPDK devices (ports) found!");
    }

    // Port ids as DPDK iterates them (unowned devices, ascending).
    std::vector<uint16_t> port_ids;
    for (uint64_t id = rte_eth_find_next_owned_by(0, RTE_ETH_DEV_NO_OWNER); id < RTE_MAX_ETHPORTS;
         id          = rte_eth_find_next_owned_by(static_cast<uint16_t>(id + 1), RTE_ETH_DEV_NO_OWNER)) {
        port_ids.push_back(static_cast<uint16_t>(id));
    }

    std::vector<device_addr_t> nic_args(num_dev);
    for (uint16_t id : port_ids) {
        struct rte_ether_addr mac;
        std::memset(&mac, 0, sizeof(mac));
        rte_eth_macaddr_get(id, &mac);
        nic_args.at(id)["dpdk_mac"] = eth_addr_to_string(mac);
    }
    // A section for a MAC that no NIC has (often one written in upper case).
    ixo::prefs::warn_unselected_sections(nic_args, "dpdk_mac", "NIC");

    const std::vector<device_addr_t> user_groups = ixo::separate_device_addr(user_args);
    const uint16_t lcore_count                   = static_cast<uint16_t>(rte_lcore_count());
    size_t total_queues                          = 0;
    for (uint16_t id : port_ids) {
        device_addr_t& entry        = nic_args.at(id);
        device_addr_t nic_conf      = nic_settings(entry["dpdk_mac"], user_groups);
        nic_conf["dpdk_num_queues"] = "1";
        ixo::prefs::warn_unknown_keys(nic_conf, known_setting_keys(), "dpdk_", warned_keys);
        if (nic_conf.has_key("dpdk_ipv4")) {
            entry = nic_conf;
            total_queues += nic_conf.cast<uint16_t>("dpdk_num_queues", lcore_count);
        } else {
            entry = device_addr_t();
        }
    }

    // Receive buffers hold a frame of the MTU, and whatever a driver copies
    // into one of them regardless of the MTU (af_packet: a slot of its ring).
    _rx_room = _mtu + RX_ROOM_EXTRA;
    for (uint16_t id : port_ids) {
        if (!nic_args.at(id).has_key("dpdk_ipv4"))
            continue;
        const size_t room = driver_rx_room(id);
        if (room > af_packet_ring::MAX_RX_ROOM) {
            raise_logged<ixo::value_error>(DPDK_LOG,
                "Port " + std::to_string(id)
                    + ": its driver's frames (framesz device argument) "
                      "need receive buffers of "
                    + std::to_string(room) + " bytes, beyond the 65535 a DPDK buffer holds: lower framesz");
        }
        _rx_room = std::max(_rx_room, room);
    }

    std::map<size_t, std::vector<uint16_t>> lcore_ports;
    for (uint16_t id : port_ids) {
        const device_addr_t& conf = nic_args.at(id);
        if (!conf.has_key("dpdk_ipv4"))
            continue;
        IXO_ASSERT_THROW(conf.has_key("dpdk_lcore"));
        const size_t lcore_id =
            static_cast<size_t>(read_setting(conf, "dpdk_lcore", 0, 0, RTE_MAX_LCORE - 1));
        lcore_ports[lcore_id];

        int socket = rte_eth_dev_socket_id(id);
        if (socket < 0)
            socket = 0; // no NUMA information
        const size_t num_bufs       = static_cast<size_t>(_num_mbufs) * total_queues;
        struct rte_mempool* rx_pool = _get_rx_pktbuf_pool(static_cast<unsigned>(socket), num_bufs);
        struct rte_mempool* tx_pool = _get_tx_pktbuf_pool(static_cast<unsigned>(socket), num_bufs);

        IXO_LOG_DEBUG("DPDK", "Initializing NIC(" << id << "):\n" << conf.to_pp_string());
        const std::string ipv4 = conf["dpdk_ipv4"];
        const uint16_t num_desc =
            static_cast<uint16_t>(read_setting(conf, "dpdk_num_desc", DPDK_DEFAULT_RING_SIZE, 1, UINT16_MAX));
        const uint16_t num_queues = conf.cast<uint16_t>("dpdk_num_queues", lcore_count);

        // A port left from an earlier attempt must be stopped before its
        // device is configured again.
        _port_table.erase(id);
        _port_table[id] = dpdk_port::make(id, _mtu, num_queues, num_desc, rx_pool, tx_pool, ipv4,
            _arp_cache_size, offloads_of(conf, dpdk_args));
        // A device that refused the MTU keeps its own; frames of a larger one
        // would not fit the receive buffers, and the port would stay deaf.
        const size_t settled = _port_table[id]->mtu();
        if (settled + RX_ROOM_EXTRA > rte_pktmbuf_data_room_size(rx_pool)) {
            const std::string msg = "Port " + std::to_string(id) + " kept its MTU of "
                + std::to_string(settled) + ", above dpdk_mtu=" + std::to_string(_mtu)
                + " for which the receive buffers are sized; set dpdk_mtu to " + std::to_string(settled)
                + " or to a value the device takes";
            raise_logged<ixo::value_error>(DPDK_LOG, msg);
        }
        lcore_ports[lcore_id].push_back(id);
    }

    _init_link_wait();
    _init_done = true;

    for (const auto& lcore : lcore_ports) {
        std::vector<dpdk_port*> ports;
        std::vector<size_t> ids;
        for (uint16_t id : lcore.second) {
            ports.push_back(get_port(id));
            ids.push_back(id);
        }
        auto service = ixo::transport::dpdk_io_service::make(
            dpdk_ctx::get(), static_cast<unsigned>(lcore.first), ports, IO_SERVICE_QUEUE_DEPTH);
        _io_service_ports.emplace(service, ids);
    }
    telemetry::attach(this);
    _drop_watch = driver_drop_watch::make(
        [this](std::vector<driver_drop_watch::sample>& out) { _sample_driver_drops(out); });
    std::vector<dpdk_port*> kernel_backed;
    for (const auto& port : _port_table)
        if (port.second->kernel_backed())
            kernel_backed.push_back(port.second.get());
    _iface_watch = iface_watch::make(kernel_backed);
}

void dpdk_ctx::_sample_driver_drops(std::vector<driver_drop_watch::sample>& out) const
{
    for (const auto& entry : _io_service_ports) {
        const std::vector<link_snapshot> links = entry.first->get_link_snapshots();
        for (size_t id : entry.second) {
            struct rte_eth_stats stats;
            if (rte_eth_stats_get(static_cast<uint16_t>(id), &stats) != 0)
                continue;
            driver_drop_watch::sample s;
            s.port_id   = static_cast<uint16_t>(id);
            s.imissed   = stats.imissed;
            s.rx_nombuf = stats.rx_nombuf;
            s.oerrors   = stats.oerrors;
            struct rte_eth_link link;
            s.link_up = rte_eth_link_get_nowait(static_cast<uint16_t>(id), &link) != 0
                || link.link_status == RTE_ETH_LINK_UP;
            for (const link_snapshot& l : links)
                s.receiving = s.receiving || (l.port_id == id && l.is_recv && l.clients != 0);
            out.push_back(s);
        }
    }
}

void dpdk_ctx::_eal_init(const device_addr_t& dpdk_args)
{
    eal_args args = eal_args::make(dpdk_args);
    if (rte_eal_init(args.argc(), args.argv()) < 0) {
        const std::string cause = eal_failure_cause(rte_errno, _file_prefix_of(dpdk_args));
        IXO_LOG_ERROR("DPDK", cause);
        IXO_LOG_ERROR("DPDK", "Error with EAL initialization");
        ixo::throw_with_cause(ixo::runtime_error("Error with EAL initialization"), cause);
    }
    _eal_ready   = true;
    _file_prefix = _file_prefix_of(dpdk_args);
    _runtime_dir = rte_eal_get_runtime_dir();
    if (dpdk_args.has_key("dpdk_huge_dir"))
        _huge_dir = dpdk_args["dpdk_huge_dir"];
    // "--proc-type=auto" becomes a secondary when a primary with this file
    // prefix runs; its pools and ports are that primary's.
    if (rte_eal_process_type() != RTE_PROC_PRIMARY) {
        raise_logged(DPDK_LOG,
            std::string(PRIMARY_ONLY_TEXT) + " (the EAL attached to the running primary of file prefix "
                + printable(_file_prefix) + ")");
    }
    // Capture tools (dpdk-dumpcap, dpdk-pdump) attach as secondary processes
    // through this; the lcores see nothing of it until a capture starts.
    if (rte_pdump_init() != 0)
        IXO_LOG_WARNING(
            "DPDK", "Packet capture unavailable: rte_pdump_init failed: " << rte_strerror(rte_errno));
    telemetry::register_commands();
    // The tap driver opens its queues with O_ASYNC and a realtime signal; when
    // the kernel's realtime signal queue overflows it sends plain SIGIO, whose
    // default action ends the process. Nothing here uses SIGIO: ignore it,
    // unless the application installed a handler of its own.
    struct sigaction sigio;
    if (sigaction(SIGIO, nullptr, &sigio) == 0 && !(sigio.sa_flags & SA_SIGINFO)
        && sigio.sa_handler == SIG_DFL)
        std::signal(SIGIO, SIG_IGN);
    const unsigned sockets = rte_socket_count();
    _rx_pools.insert(_rx_pools.end(), sockets, nullptr);
    _tx_pools.insert(_tx_pools.end(), sockets, nullptr);
}

void dpdk_ctx::_init_link_wait()
{
    while (true) {
        // With link-state interrupts the link read below is the interrupt
        // thread's record, and a driver may record "up" in rte_eth_dev_start
        // before the link runs: the tap does, and the netlink event of its own
        // start then turns it down until the kernel has the interface running,
        // up to a second later. Let that thread catch up first, so that a
        // busy CPU cannot make init accept the early "up".
        if (!sync_intr_thread(std::chrono::milliseconds(LINK_WAIT_STEP_MS)))
            IXO_LOG_DEBUG("DPDK", "Link wait: the interrupt thread is behind; link states may be stale");
        bool all_up = true;
        for (const auto& port : _port_table) {
            struct rte_eth_link link;
            std::memset(&link, 0, sizeof(link));
            rte_eth_link_get(port.first, &link);
            IXO_LOG_TRACE("DPDK",
                boost::format("Port %u UP: %d, %u Mbps") % port.first % int(link.link_status)
                    % unsigned(link.link_speed));
            if (link.link_status != RTE_ETH_LINK_UP)
                all_up = false;
        }
        if (all_up)
            return;
        // Sleep rather than spin: the main thread has nothing to poll. The
        // tap signals this thread per frame the kernel writes; a relative
        // sleep would restart without end under them.
        for (int slept = 0; slept < LINK_WAIT_STEP_MS; slept += CANCEL_CHECK_MS) {
            _check_cancelled();
            ixo::sleep_for_monotonic(std::chrono::milliseconds(CANCEL_CHECK_MS));
        }
        _link_timeout -= LINK_WAIT_STEP_MS;
        if (_link_timeout <= 0) {
            IXO_LOG_ERROR("DPDK", "All DPDK links did not report as up!");
            throw ixo::runtime_error("DPDK: All DPDK links did not report as up!");
        }
    }
}

namespace {

// Names of a socket's pools, e.g. "rx_mbuf_pool_0".
using pool_name = char[32];

// The socket's pool named name, made on first use. On failure the cause and
// logged go to the log and raised is the error.
struct rte_mempool* socket_pool(struct rte_mempool*& pool,
    const pool_name& name,
    size_t num_bufs,
    size_t cache_size,
    uint16_t priv_size,
    uint16_t data_room,
    const char* logged,
    const char* raised)
{
    if (pool != nullptr)
        return pool;
    const auto n     = static_cast<unsigned>(num_bufs);
    const auto cache = static_cast<unsigned>(cache_size);
    pool             = rte_pktmbuf_pool_create(name, n, cache, priv_size, data_room, SOCKET_ID_ANY);
    if (pool == nullptr) {
        IXO_LOG_ERROR("DPDK", pool_failure_cause(name, n, cache, priv_size, data_room, rte_errno));
        IXO_LOG_ERROR("DPDK", logged);
        throw ixo::runtime_error(raised);
    }
    return pool;
}

} // namespace

struct rte_mempool* dpdk_ctx::_get_rx_pktbuf_pool(unsigned int cpu_socket, size_t num_bufs)
{
    pool_name name;
    std::snprintf(name, sizeof(name), "rx_mbuf_pool_%u", cpu_socket);
    return socket_pool(_rx_pools.at(cpu_socket), name, num_bufs, _mbuf_cache_size,
        RX_PRIV_SIZE, static_cast<uint16_t>(_rx_room), "Could not allocate RX pktbuf pool",
        "DPDK: Could not allocate RX pktbuf pool");
}

struct rte_mempool* dpdk_ctx::_get_tx_pktbuf_pool(unsigned int cpu_socket, size_t num_bufs)
{
    pool_name name;
    std::snprintf(name, sizeof(name), "tx_mbuf_pool_%u", cpu_socket);
    return socket_pool(_tx_pools.at(cpu_socket), name, num_bufs, _mbuf_cache_size, 0,
        static_cast<uint16_t>(_mtu + TX_ROOM_EXTRA), "Could not allocate TX pktbuf pool",
        "DPDK: Could not allocate TX pktbuf pool");
}

dpdk_port* dpdk_ctx::get_port(uint16_t port_id) const
{
    auto it = _port_table.find(port_id);
    return it == _port_table.end() ? nullptr : it->second.get();
}

dpdk_port* dpdk_ctx::get_port(struct rte_ether_addr mac_addr) const
{
    for (const auto& port : _port_table) {
        struct rte_ether_addr port_mac;
        std::memset(&port_mac, 0, sizeof(port_mac));
        if (rte_eth_macaddr_get(port.first, &port_mac) != 0)
            continue;
        if (rte_is_same_ether_addr(&port_mac, &mac_addr))
            return port.second.get();
    }
    return nullptr;
}

int dpdk_ctx::get_port_count()
{
    return static_cast<int>(_port_table.size());
}

int dpdk_ctx::get_port_queue_count(uint16_t portid)
{
    return static_cast<int>(_port_table.at(portid)->queue_count());
}

int dpdk_ctx::get_port_link_status(uint16_t portid) const
{
    struct rte_eth_link link;
    std::memset(&link, 0, sizeof(link));
    if (rte_eth_link_get_nowait(portid, &link) != 0)
        return 0;
    return link.link_status == RTE_ETH_LINK_UP ? 1 : 0;
}

dpdk_port* dpdk_ctx::get_route(const std::string& addr) const
{
    const uint32_t dst = inet_addr(addr.c_str());
    for (const auto& port : _port_table) {
        struct rte_eth_link link;
        std::memset(&link, 0, sizeof(link));
        if (rte_eth_link_get_nowait(port.first, &link) != 0 || link.link_status != RTE_ETH_LINK_UP)
            continue;
        const dpdk_port* p = port.second.get();
        if (((dst ^ p->ipv4_addr()) & p->netmask()) == 0)
            return port.second.get();
    }
    return nullptr;
}

void dpdk_ctx::cancel_init() noexcept
{
    _init_cancelled.store(true);
}

void dpdk_ctx::_check_cancelled() const
{
    if (_init_cancelled.load()) {
        IXO_LOG_ERROR("DPDK", "Initialization cancelled while waiting for the links");
        throw ixo::runtime_error("DPDK: Initialization cancelled");
    }
}

bool dpdk_ctx::is_init_done() const
{
    return _init_done.load();
}

void check_context_initialised(const dpdk_ctx& ctx)
{
    if (!ctx.is_init_done())
        raise_logged(DPDK_LOG, "DPDK context is not initialised", "");
}

std::shared_ptr<ixo::transport::dpdk_io_service> dpdk_ctx::get_io_service(const size_t port_id)
{
    for (const auto& entry : _io_service_ports) {
        if (std::find(entry.second.begin(), entry.second.end(), port_id) != entry.second.end())
            return entry.first;
    }
    const std::string msg =
        "Cannot look up I/O service for port ID: " + std::to_string(port_id) + ". No such port ID!";
    IXO_LOG_ERROR("DPDK", msg);
    throw ixo::lookup_error(msg);
}

}}} // namespace ixo::transport::dpdk
