/*
 * Answers DPDK telemetry commands from the state of one attached context. The library calls a cmd_
 * function, which goes through with_ctx: that takes telemetry_mutex, checks that a context is
 * attached and hands a telemetry_reader to the matching reader method, which fills the reply. The
 * mutex is held until the reply is built, so detach cannot return while a command is still reading
 * the context. Commands are registered once per process and outlive a context; attach and detach
 * only change what they read. A negative return tells the library that there is no answer.
 */
#include "transport/context/telemetry.hpp"
#include "transport/udp_dpdk_link.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include <ixo/log.hpp>
#include <arpa/inet.h>
#include <rte_ethdev.h>
#include <rte_telemetry.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace ixo { namespace transport { namespace dpdk {

namespace {

// Constant initialised and trivially destroyed, so a command that arrives
// while the process exits still finds both.
std::mutex telemetry_mutex;
// Borrowed, not owned, and guarded by telemetry_mutex like the flag below: a context has to be
// detached before it is destroyed.
const dpdk_ctx* telemetry_ctx = nullptr;
bool telemetry_registered     = false;

// A command parameter that is a whole decimal number up to max; -1 if not.
long parse_id(const char* params, unsigned long max)
{
    // The library passes null when the command came without a parameter.
    if (params == nullptr || *params == '\0')
        return -1;
    char* end             = nullptr;
    // strtoul sets errno only on failure, so an old value must be cleared for the ERANGE test
    // below to mean anything.
    errno                 = 0;
    const unsigned long v = std::strtoul(params, &end, 10);
    // With "7", end stops at the terminator and 7 is returned; with "7x" it stops at the x and the
    // text is refused. The minus sign needs its own test because strtoul accepts it and negates
    // the value as unsigned instead of failing.
    if (errno != 0 || *end != '\0' || params[0] == '-' || v > max)
        return -1;
    return static_cast<long>(v);
}

// "a.b.c.d:port" of an address and UDP port in network order.
std::string endpoint_text(uint32_t addr_be, uint16_t port_be)
{
    return ipv4_text(addr_be) + ":" + std::to_string(ntohs(port_be));
}

int prefix_len(uint32_t netmask_be)
{
    return __builtin_popcount(netmask_be);
}

// An int array container, or null when the telemetry library has no memory.
struct rte_tel_data* int_array(const std::vector<size_t>& values)
{
    struct rte_tel_data* a = rte_tel_data_alloc();
    if (a == nullptr)
        return nullptr;
    // The container must be given its type before the first value is added.
    rte_tel_data_start_array(a, RTE_TEL_INT_VAL);
    for (size_t v : values)
        rte_tel_data_add_array_int(a, static_cast<int>(v));
    return a;
}

} // namespace

// Reads the context for the commands; the caller holds telemetry_mutex.
struct telemetry_reader
{
    const dpdk_ctx& ctx;

    // The pointer is borrowed from the shared_ptr in the context's map; use it only while
    // telemetry_mutex is held. Null if no service runs on that lcore.
    const dpdk_io_service* service_of_lcore(unsigned lcore) const
    {
        for (const auto& entry : ctx._io_service_ports)
            if (entry.first->get_lcore_id() == lcore)
                return entry.first.get();
        return nullptr;
    }

    // Searches the port lists of the services, since the map is keyed by service and not by port.
    // Null if no service lists the port.
    const dpdk_io_service* service_of_port(size_t port_id) const
    {
        for (const auto& entry : ctx._io_service_ports)
            for (size_t id : entry.second)
                if (id == port_id)
                    return entry.first.get();
        return nullptr;
    }

    // A service on lcore 2 with ports 0 and 1 gives "2/ports" as [0, 1] and "2/state"; the
    // "lcores" array tells a client which prefixes to look for.
    int services(struct rte_tel_data* d) const
    {
        rte_tel_data_start_dict(d);
        std::vector<size_t> lcores;
        for (const auto& entry : ctx._io_service_ports)
            lcores.push_back(entry.first->get_lcore_id());
        // Without memory for the array its entry is left out and the reply goes on. The last
        // argument, 0, lets the library free the container once the reply has been written.
        if (struct rte_tel_data* a = int_array(lcores))
            rte_tel_data_add_dict_container(d, "lcores", a, 0);
        for (const auto& entry : ctx._io_service_ports) {
            const std::string lcore = std::to_string(entry.first->get_lcore_id());
            if (struct rte_tel_data* a = int_array(entry.second))
                rte_tel_data_add_dict_container(d, (lcore + "/ports").c_str(), a, 0);
            rte_tel_data_add_dict_string(
                d, (lcore + "/state").c_str(), entry.first->is_running() ? "running" : "stopped");
        }
        return 0;
    }

    int counters(const char* params, struct rte_tel_data* d) const
    {
        const long lcore               = parse_id(params, RTE_MAX_LCORE);
        // A refused parameter and an lcore without a service both end as null, and so as the same
        // -EINVAL.
        const dpdk_io_service* service = lcore < 0 ? nullptr : service_of_lcore(static_cast<unsigned>(lcore));
        if (service == nullptr)
            return -EINVAL;
        // One copy is taken first, so the whole reply comes from a single reading.
        const io_counters c = service->get_counters();
        rte_tel_data_start_dict(d);
// Expanded once per counter in the list: the name serves as both the dictionary key and the member
// read, and the text is not used here. A counter added to the list appears in the reply by itself.
#define IXO_DPDK_COUNTER_TEL(name, text) rte_tel_data_add_dict_u64(d, #name, c.name);
        IXO_DPDK_IO_COUNTERS(IXO_DPDK_COUNTER_TEL)
#undef IXO_DPDK_COUNTER_TEL
        return 0;
    }

    int ports(struct rte_tel_data* d) const
    {
        // The table is a map ordered by id, so the ids come out ascending.
        rte_tel_data_start_array(d, RTE_TEL_INT_VAL);
        for (const auto& port : ctx._port_table)
            rte_tel_data_add_array_int(d, port.first);
        return 0;
    }

    int links(struct rte_tel_data* d) const
    {
        // Telemetry has no nested dictionaries: one "<n>/<field>" entry per
        // field, as many sides as the dictionary holds.
        constexpr int FIELDS    = 7;
        // Two entries are kept back for "links" and "shown". With a dictionary of 256 entries, 254
        // / 7 gives 36 sides, which take 252. FIELDS must match the number of entries added per
        // side below.
        constexpr int MAX_SHOWN = (RTE_TEL_MAX_DICT_ENTRIES - 2) / FIELDS;
        rte_tel_data_start_dict(d);
        int total = 0;
        int shown = 0;
        for (const auto& entry : ctx._io_service_ports) {
            const int lcore = static_cast<int>(entry.first->get_lcore_id());
            for (const link_snapshot& l : entry.first->get_link_snapshots()) {
                ++total;
                // Goes on counting without adding, so that "links" above "shown" tells a client
                // that the list was cut.
                if (shown == MAX_SHOWN)
                    continue;
                // The number runs on across the services; it is a position in this reply and not a
                // lasting id of the link.
                const std::string n = std::to_string(shown++) + "/";
                rte_tel_data_add_dict_int(d, (n + "port").c_str(), l.port_id);
                rte_tel_data_add_dict_int(d, (n + "lcore").c_str(), lcore);
                rte_tel_data_add_dict_string(d, (n + "side").c_str(), l.is_recv ? "recv" : "send");
                rte_tel_data_add_dict_string(
                    d, (n + "local").c_str(), endpoint_text(l.local_ipv4, l.local_port).c_str());
                rte_tel_data_add_dict_string(
                    d, (n + "remote").c_str(), endpoint_text(l.remote_ipv4, l.remote_port).c_str());
                rte_tel_data_add_dict_u64(d, (n + "clients").c_str(), l.clients);
                rte_tel_data_add_dict_u64(d, (n + "frames_in_use").c_str(), l.frames_in_use);
            }
        }
        rte_tel_data_add_dict_int(d, "links", total);
        rte_tel_data_add_dict_int(d, "shown", shown);
        return 0;
    }

    int port(const char* params, struct rte_tel_data* d) const
    {
        const long id = parse_id(params, RTE_MAX_ETHPORTS);
        // The id is checked against the limit before the cast, so a large number cannot wrap round
        // to an existing port.
        auto it       = id < 0 ? ctx._port_table.end() : ctx._port_table.find(static_cast<uint16_t>(id));
        if (it == ctx._port_table.end())
            return -EINVAL;
        dpdk_port& p = *it->second;
        rte_tel_data_start_dict(d);
        rte_tel_data_add_dict_int(d, "port_id", p.id());
        rte_tel_data_add_dict_string(d, "ipv4", ipv4_text(p.ipv4_addr()).c_str());
        rte_tel_data_add_dict_string(d, "netmask", ipv4_text(p.netmask()).c_str());
        rte_tel_data_add_dict_int(d, "prefix_len", prefix_len(p.netmask()));
        rte_tel_data_add_dict_string(d, "mac", eth_addr_to_string(p.mac_addr()).c_str());
        // What the port carries (ethdev's own reading is the MTU the device
        // was configured with, below what a kernel-backed port carries).
        rte_tel_data_add_dict_u64(d, "mtu", p.mtu());
        rte_tel_data_add_dict_u64(d, "mtu_requested", p.mtu_requested());
        if (p.kernel_backed()) {
            rte_tel_data_add_dict_string(d, "kernel_iface", p.kernel_iface_name().c_str());
            rte_tel_data_add_dict_string(d, "kernel_iface_state", iface_state_text(p.kernel_iface_state()));
        }
        struct rte_eth_link link;
        std::memset(&link, 0, sizeof(link));
        // The nowait form returns the current state rather than waiting for the link to come up,
        // which would hold the mutex meanwhile. A failed query reads as down, and the speed is
        // then given as 0.
        const bool up = rte_eth_link_get_nowait(p.id(), &link) == 0 && link.link_status == RTE_ETH_LINK_UP;
        rte_tel_data_add_dict_string(d, "link", up ? "up" : "down");
        rte_tel_data_add_dict_u64(d, "link_speed_mbps", up ? link.link_speed : 0);
        rte_tel_data_add_dict_u64(d, "queues", p.queue_count());
        rte_tel_data_add_dict_u64(d, "arp_cache_size", p.arp_cache_size());
        rte_tel_data_add_dict_u64(d, "arp_cache_entries", p.arp_cache_entries());
        // Losses only the driver sees: frames its receive queue had no room
        // or no buffer for, frames it failed to send.
        struct rte_eth_stats stats;
        std::memset(&stats, 0, sizeof(stats));
        // When the driver cannot give statistics the three entries are left out, so a client does
        // not mistake them for zero losses.
        if (rte_eth_stats_get(p.id(), &stats) == 0) {
            rte_tel_data_add_dict_u64(d, "imissed", stats.imissed);
            rte_tel_data_add_dict_u64(d, "rx_nombuf", stats.rx_nombuf);
            rte_tel_data_add_dict_u64(d, "oerrors", stats.oerrors);
        }
        // One direction done in software is enough to report "software".
        rte_tel_data_add_dict_string(
            d, "ip_cksum", p.rx_cksum_in_software() || p.tx_cksum_in_software() ? "software" : "offloaded");
        rte_tel_data_add_dict_string(d, "link_events", p.has_link_interrupt() ? "interrupt" : "polled");
        // The ARP counters are kept per service: those of the port's lcore.
        if (const dpdk_io_service* service = service_of_port(p.id())) {
            // The lcore and the ARP counters are present only when a service polls this port. If
            // that service has several ports, the counters cover them together.
            rte_tel_data_add_dict_int(d, "lcore", static_cast<int>(service->get_lcore_id()));
            const io_counters c = service->get_counters();
#define IXO_DPDK_ARP_COUNTER_TEL(name) rte_tel_data_add_dict_u64(d, #name, c.name);
            IXO_DPDK_ARP_COUNTER_TEL(arp_received)
            IXO_DPDK_ARP_COUNTER_TEL(arp_replies)
            IXO_DPDK_ARP_COUNTER_TEL(arp_requests)
            IXO_DPDK_ARP_COUNTER_TEL(arp_no_memory)
            IXO_DPDK_ARP_COUNTER_TEL(arp_bad_sender)
            IXO_DPDK_ARP_COUNTER_TEL(arp_not_learned)
            IXO_DPDK_ARP_COUNTER_TEL(arp_evicted)
            IXO_DPDK_ARP_COUNTER_TEL(arp_tx_failed)
#undef IXO_DPDK_ARP_COUNTER_TEL
        }
        return 0;
    }
};

namespace {

// Runs fn on a reader of the attached context, under the mutex for the whole call. Fn must not
// call attach, detach or register_commands: they take the same mutex, which is not recursive.
template <typename Fn>
int with_ctx(Fn fn)
{
    std::lock_guard<std::mutex> lock(telemetry_mutex);
    if (telemetry_ctx == nullptr)
        return -ENODEV;
    return fn(telemetry_reader{*telemetry_ctx});
}

// The cmd_ functions have the signature of telemetry_cb: the command's name, its parameter text or
// null, and the reply to fill.
int cmd_services(const char*, const char*, struct rte_tel_data* d)
{
    return with_ctx([&](const telemetry_reader& r) { return r.services(d); });
}

int cmd_counters(const char*, const char* params, struct rte_tel_data* d)
{
    return with_ctx([&](const telemetry_reader& r) { return r.counters(params, d); });
}

int cmd_ports(const char*, const char*, struct rte_tel_data* d)
{
    return with_ctx([&](const telemetry_reader& r) { return r.ports(d); });
}

int cmd_links(const char*, const char*, struct rte_tel_data* d)
{
    return with_ctx([&](const telemetry_reader& r) { return r.links(d); });
}

int cmd_port(const char*, const char* params, struct rte_tel_data* d)
{
    return with_ctx([&](const telemetry_reader& r) { return r.port(params, d); });
}

// Help texts are refused from RTE_TEL_MAX_STRING_LEN (128) bytes on.
struct command
{
    const char* name;
    telemetry_cb fn;
    const char* help;
};

const command COMMANDS[] = {
    {"/ixo/services", cmd_services,
        "I/O services: lcores, and per lcore its ports and state. Takes no parameters."},
    {"/ixo/counters", cmd_counters, "Counters of an I/O service by name. Parameter: lcore id."},
    {"/ixo/ports", cmd_ports, "Ids of the transport's ports. Takes no parameters."},
    {"/ixo/links", cmd_links,
        "Attached link sides: port, lcore, side, local and remote address, clients, frames in use. "
        "Takes no parameters."},
    {"/ixo/port", cmd_port,
        "A port: address, MAC, MTU, link, ARP cache, driver drops and counters. Parameter: port id."},
};

} // namespace

// A refused command is logged and the loop goes on, so the others are still registered.
bool telemetry::register_commands()
{
    std::lock_guard<std::mutex> lock(telemetry_mutex);
    if (telemetry_registered)
        return true;
    bool ok = true;
    for (const command& c : COMMANDS) {
        const int rc = rte_telemetry_register_cmd(c.name, c.fn, c.help);
        if (rc != 0) {
            IXO_LOG_WARNING(
                "DPDK", "Telemetry command " << c.name << " not registered: " << std::strerror(-rc));
            ok = false;
        }
    }
    // Set whatever the outcome: another pass would offer the library names it already keeps.
    telemetry_registered = true;
    return ok;
}

// Replaces the context attached before, if there was one.
void telemetry::attach(const dpdk_ctx* ctx)
{
    std::lock_guard<std::mutex> lock(telemetry_mutex);
    telemetry_ctx = ctx;
}

void telemetry::detach(const dpdk_ctx* ctx)
{
    std::lock_guard<std::mutex> lock(telemetry_mutex);
    // The comparison keeps a context that goes late from detaching one attached after it.
    if (telemetry_ctx == ctx)
        telemetry_ctx = nullptr;
}

}}} // namespace ixo::transport::dpdk
