/*
 * Checks before the EAL runs whether the configured ports can work: their lcores, hugepages, NUMA
 * placement, PCI drivers and IOMMU, and the ring settings of af_packet devices. The functions take
 * the parsed host_setup, and those that look at the host read it through host_files; each returns
 * its findings and changes nothing. They can run in any order, but they lean on one another for
 * reporting: check_port_numa passes over a port with a bad lcore because check_ports names it.
 * Where the transport has a rule of its own, such as hugepage need or kernel-backed MTU, its
 * function is called so that the report follows the same rule.
 */
#include "host_checks.hpp"
#include "transport/bringup/ctx_settings.hpp"
#include "transport/bringup/eal_args.hpp"
#include "transport/bringup/hugepage_check.hpp"
#include "transport/bringup/kernel_iface.hpp"
#include "transport/wire/wire.hpp"
#include <algorithm>
#include <set>

namespace ixo { namespace linktest {

using ixo::transport::dpdk::af_packet_ring;
using ixo::transport::dpdk::hugepage_need;
using ixo::transport::dpdk::hugepage_shortfall;
using ixo::transport::dpdk::hugepage_state;
using ixo::transport::dpdk::kernel_mtu_bound;

namespace {

using result = check_result;

constexpr uint64_t MIB     = 1ull << 20;
constexpr uint64_t PAGE_2M = 2 * MIB;
constexpr uint64_t PAGE_1G = 1024 * MIB;
// UDP over IPv4 over Ethernet: a link's frame size is the MTU less this.
constexpr long long UDP_HDRS = static_cast<long long>(ixo::transport::dpdk::HDR_SIZE_UDP_IPV4);

result make(
    result::status_t st, const std::string& check, const std::string& text, const std::string& fix = "")
{
    return result{st, check, text, fix};
}

// Rounds up, so a need is never shown smaller than it is: 3 MiB and one byte reads "4 MiB".
std::string mib(uint64_t bytes)
{
    return std::to_string((bytes + MIB - 1) / MIB) + " MiB";
}

std::string device_text(const host_device& d)
{
    switch (d.kind) {
        case host_device::pci: return "PCI " + d.name;
        case host_device::af_packet:
        case host_device::tap: return d.name + (d.iface.empty() ? "" : " (" + d.iface + ")");
        default: return d.name;
    }
}

// p.device is an index into s.devices, not a pointer; without one the port is known by its MAC
// alone.
std::string port_text(const host_setup& s, const host_port& p)
{
    return "port " + p.mac + (p.device ? " on " + device_text(s.devices[*p.device]) : "");
}

// A file that cannot be read counts as 0, so a page size the machine does not offer simply adds no
// pages.
uint64_t read_count(const host_files& f, const std::string& path)
{
    return std::strtoull(f.read(path).value_or("0").c_str(), nullptr, 10);
}

// The arguments are split as shell words and compared whole, so --no-huge inside a longer word or
// a quoted value does not count.
bool no_huge(const host_setup& s)
{
    if (!s.dpdk_args.has_key("dpdk_eal_args"))
        return false;
    const std::vector<std::string> w =
        ixo::transport::dpdk::eal_args::split_shell_words(s.dpdk_args["dpdk_eal_args"]);
    return std::find(w.begin(), w.end(), "--no-huge") != w.end();
}

// A device's NUMA node from sysfs; nothing when it has none (-1, a virtual
// interface).
std::optional<int> device_node(const host_files& f, const host_device& d)
{
    // A PCI device is looked up by its address, the others through the kernel interface they sit
    // on. An iface holding "/" is not used, as it would lead the path out of /sys/class/net.
    std::optional<std::string> text;
    if (d.kind == host_device::pci)
        text = f.read("/sys/bus/pci/devices/" + d.name + "/numa_node");
    else if (!d.iface.empty() && d.iface.find('/') == std::string::npos)
        text = f.read("/sys/class/net/" + d.iface + "/device/numa_node");
    if (!text || text->empty())
        return std::nullopt;
    const int node = std::atoi(text->c_str());
    return node < 0 ? std::nullopt : std::optional<int>(node);
}

// check_pci tests for the same five names in branches of its own. A driver added here needs a
// branch there too, or that check goes on reporting it as the kernel's.
const std::set<std::string> DPDK_PCI_DRIVERS = {
    "vfio-pci", "uio_pci_generic", "igb_uio", "mlx5_core", "mlx4_core"};

// A PCI device a kernel driver holds, which the EAL passes over.
bool kernel_held(const host_device& d)
{
    return d.kind == host_device::pci && !d.driver.empty() && !DPDK_PCI_DRIVERS.count(d.driver);
}

} // namespace

const char* status_name(check_result::status_t s)
{
    // Values other than pass and warn read as FAIL, so an unexpected status is not taken for a
    // good one.
    switch (s) {
        case check_result::pass: return "PASS";
        case check_result::warn: return "WARN";
        default: return "FAIL";
    }
}

// Gives one finding per port, for the first reason that applies. The order matters: p.lcore is
// tested before it is dereferenced, and the main lcore is looked at only once the lcore is known
// to exist. With no ports there is a single failure that lists what could be configured.
std::vector<check_result> check_ports(const host_setup& s)
{
    std::vector<result> out;
    if (s.ports.empty()) {
        std::string devices;
        // Devices a kernel driver holds are left out, since the EAL would pass them over and
        // naming them as choices would mislead. The MAC is added where known, ready to copy into a
        // dpdk_mac section.
        for (const host_device& d : s.devices) {
            if (!kernel_held(d))
                devices +=
                    (devices.empty() ? "" : ", ") + device_text(d) + (d.mac.empty() ? "" : " " + d.mac);
        }
        out.push_back(make(result::fail, "ports",
            "no NIC is given an address (dpdk_ipv4): devices of the arguments: "
                + (devices.empty() ? std::string("none") : devices),
            "give each NIC a [dpdk_mac=<its MAC in lower case>] section with dpdk_ipv4 and dpdk_lcore, and "
            "name the devices (dpdk_vdev, dpdk_pci_allowlist) in [use_dpdk=1]"));
        return out;
    }
    for (const host_port& p : s.ports) {
        const std::string who = port_text(s, p);
        if (!p.lcore) {
            out.push_back(make(result::fail, "ports", who + " has no dpdk_lcore",
                "set dpdk_lcore in its [dpdk_mac=" + p.mac + "] section"));
        } else if (!s.lcore_cpus.count(*p.lcore)) {
            // The lcores that do exist go into the message, so the user can pick one, for example
            // "0,2,3".
            std::string lcores;
            for (const auto& l : s.lcore_cpus)
                lcores += (lcores.empty() ? "" : ",") + std::to_string(l.first);
            out.push_back(make(result::fail, "ports",
                who + ": dpdk_lcore=" + std::to_string(*p.lcore) + " is none of the EAL's lcores (" + lcores
                    + ")",
                "add lcore " + std::to_string(*p.lcore)
                    + " to dpdk_coremap or dpdk_corelist, or name one of those"));
        } else if (*p.lcore == s.main_lcore) {
            out.push_back(make(result::fail, "ports",
                who + ": dpdk_lcore=" + std::to_string(*p.lcore) + " is the main lcore, which runs no worker",
                "give the port a worker lcore other than the main lcore (dpdk_main_lcore)"));
        } else if (!p.device) {
            // A warning and not a failure: a DPDK driver hides the MAC until the EAL runs, so the
            // port may still be found then.
            out.push_back(make(result::warn, "ports",
                who + " (worker lcore " + std::to_string(*p.lcore)
                    + "): no device of the arguments is known to have this MAC before the EAL runs",
                "check the MAC against the NIC's (lower case), or run the self-test with IXO_LOG_LEVEL=debug "
                "to see the MACs DPDK reports"));
        } else {
            out.push_back(make(result::pass, "ports", who + ", worker lcore " + std::to_string(*p.lcore)));
        }
    }
    return out;
}

// Ends after one finding when hugepages are not used or do not suffice; the question of which node
// they are on is asked only when there are enough in all. Otherwise hugepages is followed by
// hugepages_numa.
std::vector<check_result> check_hugepages(const host_setup& s, const host_files& f)
{
    std::vector<result> out;
    if (no_huge(s)) {
        out.push_back(make(result::pass, "hugepages", "--no-huge: the pools take ordinary memory"));
        return out;
    }
    // hugepage_state is given finished paths, so f.full has to put the root in front here; a bare
    // /proc path would read the real host during a test.
    const hugepage_state state  = hugepage_state::read(f.full("/proc/mounts"),
         f.full("/sys/kernel/mm/hugepages"), f.full("/proc/meminfo"), f.root() == "/" ? "" : f.root());
    const std::string shortfall = hugepage_shortfall(s.dpdk_args, s.pools, s.pool_ports, state);
    // Takes the smallest page size among the mounts, so 2 MiB and 1 GiB mounts together give 2
    // MiB. With no mount it stays at 1 GiB.
    uint64_t page_size          = PAGE_1G;
    for (const auto& m : state.mounts)
        page_size = std::min(page_size, m.page_size);
    const uint64_t need = hugepage_need(s.pools, s.pool_ports, page_size);
    if (!shortfall.empty()) {
        // The message ends in its fix.
        const size_t colon = shortfall.rfind("): ");
        // The message is cut at its last "): ". "need 5 (free 2): reserve more" gives the text
        // "need 5 (free 2)", the bracket kept by colon + 1, and the fix "reserve more", from colon
        // + 3. Without that mark the whole message is the text and there is no fix.
        out.push_back(make(result::fail, "hugepages",
            colon == std::string::npos ? shortfall : shortfall.substr(0, colon + 1),
            colon == std::string::npos ? "" : shortfall.substr(colon + 3)));
        return out;
    }
    out.push_back(make(result::pass, "hugepages",
        "the pools for " + std::to_string(std::max<size_t>(s.pool_ports, 1)) + " port(s) and DPDK need about "
            + mib(need) + "; free: " + std::to_string(state.free_2m) + " of 2 MiB, "
            + std::to_string(state.free_1g) + " of 1 GiB"));

    // The pools are created unbound to a node, by the main lcore: their
    // memory comes from its node first.
    const auto main               = s.lcore_cpus.find(s.main_lcore);
    // The lowest CPU of the main lcore stands for all of its CPUs. The emptiness test has to come
    // first, as begin() of an empty set must not be dereferenced.
    const std::optional<int> node = main == s.lcore_cpus.end() || main->second.empty()
        ? std::nullopt
        : cpu_node(f, *main->second.begin());
    std::vector<std::string> nodes;
    for (const std::string& n : f.list("/sys/devices/system/node"))
        if (n.compare(0, 4, "node") == 0 && n.size() > 4)
            nodes.push_back(n);
    // Covers a machine without node folders as well, where the list is empty.
    if (nodes.size() <= 1) {
        out.push_back(make(result::pass, "hugepages_numa", "one NUMA node: all free hugepages are on it"));
        return out;
    }
    // Fills both counts in pages, not bytes, from the node's own folder; the totals used for the
    // first finding do not tell where the pages are.
    auto free_on = [&](const std::string& node_dir, uint64_t& free_2m, uint64_t& free_1g) {
        const std::string dir = "/sys/devices/system/node/" + node_dir + "/hugepages/";
        free_2m               = read_count(f, dir + "hugepages-2048kB/free_hugepages");
        free_1g               = read_count(f, dir + "hugepages-1048576kB/free_hugepages");
    };
    std::string per_node;
    for (const std::string& nd : nodes) {
        uint64_t f2 = 0, f1 = 0;
        free_on(nd, f2, f1);
        per_node += (per_node.empty() ? "" : "; ") + nd + " " + std::to_string(f2) + " of 2 MiB, "
            + std::to_string(f1) + " of 1 GiB";
    }
    // Without a node there is nothing to set against the need, so the finding shows the free pages
    // per node and stops.
    if (!node) {
        out.push_back(make(result::warn, "hugepages_numa",
            "the main lcore's CPU is on no NUMA node the machine lists; free per node: " + per_node,
            "map the main lcore onto an online CPU (dpdk_coremap or dpdk_main_lcore)"));
        return out;
    }
    const std::string n = std::to_string(*node);
    uint64_t free_2m = 0, free_1g = 0;
    free_on("node" + n, free_2m, free_1g);
    // Counts in bytes. 2 MiB pages count only if the smallest mount has that size, for without
    // such a mount they are out of the pools' reach. With 100 free pages of 2 MiB and one of 1 GiB
    // this is 200 + 1024 = 1224 MiB; with 1 GiB mounts alone it is 1024 MiB.
    const uint64_t here     = (page_size == PAGE_2M ? free_2m * PAGE_2M : 0) + free_1g * PAGE_1G;
    const std::string where = "the pools come from node " + n + " of the main lcore "
        + std::to_string(s.main_lcore) + " first; free per node: " + per_node;
    // Too little on this node is a warning only, because the total was found sufficient above and
    // the pools can still be made. The page count in the fix is rounded up: a need of 1301 MiB
    // asks for 651 pages of 2 MiB.
    if (here >= need)
        out.push_back(make(result::pass, "hugepages_numa",
            where + ": enough on node " + n + " for the pools (" + mib(need) + ")"));
    else
        out.push_back(make(result::warn, "hugepages_numa",
            where + ": node " + n + " has less than the pools' " + mib(need)
                + ", so they spill onto other nodes, and the workers reach their buffers across the "
                  "interconnect",
            "reserve the pages on node " + n + " (echo " + std::to_string((need + PAGE_2M - 1) / PAGE_2M)
                + " > /sys/devices/system/node/node" + n + "/hugepages/hugepages-2048kB/nr_hugepages)"));
    return out;
}

// Compares the NUMA node of a port's worker with that of its NIC and gives one finding per port
// whose lcore exists. When either node is unknown the port passes, as there is nothing to compare.
std::vector<check_result> check_port_numa(const host_setup& s, const host_files& f)
{
    std::vector<result> out;
    for (const host_port& p : s.ports) {
        if (!p.lcore || !s.lcore_cpus.count(*p.lcore))
            continue; // check_ports reports it
        const std::set<unsigned>& cpus  = s.lcore_cpus.at(*p.lcore);
        // The lowest CPU stands for the lcore, both in the comparison and in the text.
        const std::optional<int> worker = cpu_node(f, *cpus.begin());
        const std::string lcore =
            "worker lcore " + std::to_string(*p.lcore) + " (CPU " + std::to_string(*cpus.begin()) + ")";
        // A port whose device is not known: the PCI devices whose MAC a DPDK
        // driver hides are the candidates.
        std::vector<const host_device*> devices;
        if (p.device) {
            devices.push_back(&s.devices[*p.device]);
        } else {
            for (const host_device& d : s.devices)
                if (d.kind == host_device::pci && d.mac.empty())
                    devices.push_back(&d);
        }
        std::vector<std::string> away;
        std::string nodes_seen;
        // A device without a node is skipped. nodes_seen doubles as the sign that at least one
        // device had a node, and away holds those on a node other than the worker's.
        for (const host_device* d : devices) {
            const std::optional<int> node = device_node(f, *d);
            if (!node)
                continue;
            nodes_seen +=
                (nodes_seen.empty() ? "" : ", ") + device_text(*d) + " on node " + std::to_string(*node);
            if (worker && *node != *worker)
                away.push_back(device_text(*d) + " on node " + std::to_string(*node));
        }
        const std::string who = port_text(s, p);
        // An unknown worker node leaves away empty, so this case must be caught before the next
        // branch reads *worker.
        if (!worker || nodes_seen.empty()) {
            out.push_back(make(result::pass, "port_numa",
                who + ": no NUMA node to compare ("
                    + (worker ? "the device has none" : "the machine has no NUMA information") + ")"));
        } else if (away.empty()) {
            out.push_back(make(result::pass, "port_numa",
                who + ": " + nodes_seen + ", as its " + lcore + " (node " + std::to_string(*worker) + ")"));
        } else if (!p.device && away.size() < devices.size()) {
            // Reached when the NIC is one of several candidates and not all are away. With the
            // worker on node 0 and candidates on nodes 0 and 1, away holds one of two, so the port
            // may be well placed and the text says only that some are off.
            out.push_back(make(result::warn, "port_numa",
                who
                    + ": its device is not known before the EAL runs (a DPDK driver holds its MAC); of the "
                      "candidates "
                    + nodes_seen + ", some are off node " + std::to_string(*worker) + " of its " + lcore,
                "make sure the port's NIC is on node " + std::to_string(*worker)
                    + " (IXO_LOG_LEVEL=debug shows each NIC's MAC), or map lcore " + std::to_string(*p.lcore)
                    + " onto a CPU of the NIC's node"));
        } else {
            // Either the port's own device is away or all its candidates are, so whichever one it
            // turns out to be, it is on another node; the first is named.
            out.push_back(make(result::warn, "port_numa",
                who + ": " + away.front() + ", but its " + lcore + " is on node " + std::to_string(*worker)
                    + ": every frame and descriptor crosses the interconnect",
                "map lcore " + std::to_string(*p.lcore)
                    + " onto a CPU of the NIC's node in dpdk_coremap (lscpu lists the nodes' CPUs)"));
        }
    }
    return out;
}

// Gives each PCI device one pci_driver finding, then the host one iommu finding. The second
// depends on the first: the loop records which kinds of driver are in use, and that decides how
// much a missing IOMMU matters.
std::vector<check_result> check_pci(const host_setup& s, const host_files& f)
{
    std::vector<result> out;
    // any is set by each driver DPDK can work with, vfio by vfio-pci alone, which is the one that
    // cannot do without an IOMMU unless its no-IOMMU mode is on.
    bool vfio = false, any = false;
    for (const host_device& d : s.devices) {
        if (d.kind != host_device::pci)
            continue;
        const std::string who = "PCI " + d.name;
        // Tested before the driver, since a device that is not there has none either and would be
        // reported as merely unbound.
        if (!f.exists("/sys/bus/pci/devices/" + d.name)) {
            out.push_back(make(result::fail, "pci_driver", who + " does not exist",
                "name a device that lspci -D lists in dpdk_pci_allowlist"));
            continue;
        }
        const std::string& drv = d.driver;
        if (drv == "vfio-pci") {
            vfio = any = true;
            out.push_back(make(result::pass, "pci_driver", who + " is bound to vfio-pci"));
        } else if (drv == "uio_pci_generic" || drv == "igb_uio") {
            any = true;
            out.push_back(make(result::warn, "pci_driver",
                who + " is bound to " + drv
                    + ": DPDK can use it, but the NIC may write anywhere in memory (no IOMMU protection)",
                "bind it to vfio-pci instead (dpdk-devbind.py -b vfio-pci " + d.name + ")"));
        } else if (drv == "mlx5_core" || drv == "mlx4_core") {
            any = true;
            out.push_back(make(result::pass, "pci_driver",
                who + " keeps the kernel's " + drv + ", beside which DPDK's mlx driver works (rdma-core)"));
        } else if (drv.empty()) {
            // The same state weighs differently: a device with d.named set fails, another only
            // warns.
            out.push_back(make(d.named ? result::fail : result::warn, "pci_driver",
                who + " is bound to no driver: DPDK cannot use it",
                "modprobe vfio-pci; dpdk-devbind.py -b vfio-pci " + d.name));
        } else if (d.named) {
            // d.named again decides: here the kernel's hold is a failure, while in the branch
            // below it is a pass, because the EAL leaves such a device alone.
            out.push_back(make(result::fail, "pci_driver",
                who + " is held by the kernel's " + drv
                    + ": DPDK refuses it (\"Requested device ... cannot be used\")",
                "take its interface down and bind it: dpdk-devbind.py -b vfio-pci " + d.name));
        } else {
            out.push_back(make(result::pass, "pci_driver",
                who + " is the kernel's (" + drv + "): not a DPDK port; the EAL passes it over"));
        }
    }
    // The kernel makes one folder per IOMMU group, so none, or no such folder at all, means that
    // no IOMMU is in use.
    const size_t groups                  = f.list("/sys/kernel/iommu_groups").size();
    const std::vector<std::string> units = f.list("/sys/class/iommu");
    // The parameter reads "Y" or "N"; when vfio is not loaded the file is missing and counts as
    // "N".
    const bool noiommu =
        f.read("/sys/module/vfio/parameters/enable_unsafe_noiommu_mode").value_or("N") == "Y";
    const std::string on_fix = "turn on VT-d or AMD-Vi in the firmware and add intel_iommu=on iommu=pt "
                               "(Intel) or iommu=pt (AMD) to the kernel command line";
    // The order carries the meaning. Existing groups settle the matter; without them, no DPDK
    // device means no need. The no-IOMMU mode has to come before the vfio failure, because
    // vfio-pci works in that mode and deserves only a warning.
    if (groups > 0) {
        std::string names;
        for (const std::string& u : units)
            names += (names.empty() ? "" : ", ") + u;
        out.push_back(make(result::pass, "iommu",
            "the IOMMU is on: " + std::to_string(groups) + " group(s)"
                + (names.empty() ? "" : " (" + names + ")")));
    } else if (!any && !vfio) {
        out.push_back(
            make(result::pass, "iommu", "no IOMMU, and none needed: no port is a PCI device bound for DPDK"));
    } else if (noiommu) {
        out.push_back(make(result::warn, "iommu",
            "no IOMMU: vfio runs in its unsafe no-IOMMU mode, with no isolation of the NIC's memory access",
            on_fix));
    } else if (vfio) {
        out.push_back(make(result::fail, "iommu", "no IOMMU groups: vfio-pci cannot hand the NIC to DPDK",
            on_fix + ", or modprobe vfio enable_unsafe_noiommu_mode=1 (no isolation)"));
    } else {
        // What remains is a device on a uio or mlx driver, which runs without an IOMMU but without
        // isolation.
        out.push_back(
            make(result::warn, "iommu", "no IOMMU: the NIC's memory access is not isolated", on_fix));
    }
    return out;
}

// Gives each af_packet device an af_packet_mtu finding and an af_packet_frame finding, except that
// a missing interface ends its checks after the first. A low interface MTU or small slots only
// reduce the MTU the port runs at, so they warn; a ring that the kernel, the driver or the context
// refuses, or that sends wrongly, fails.
std::vector<check_result> check_af_packet(const host_setup& s, const host_files& f)
{
    std::vector<result> out;
    const long long mtu        = static_cast<long long>(s.pools.mtu);
    const std::string mtu_text = std::to_string(mtu);
    for (const host_device& d : s.devices) {
        if (d.kind != host_device::af_packet)
            continue;
        const std::string who    = d.name;
        const std::string& iface = d.iface;
        // The name becomes one part of a /sys path. A "/" in it, "." or ".." would make the read
        // leave the interface's folder, so these are turned down before any file is touched.
        if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") {
            out.push_back(make(result::fail, "af_packet_mtu", who + " names no interface (iface=)",
                "add iface=<the kernel interface> to its device arguments"));
            continue;
        }
        const std::optional<std::string> iface_text = f.read("/sys/class/net/" + iface + "/mtu");
        if (!iface_text) {
            out.push_back(make(result::fail, "af_packet_mtu", who + ": there is no interface " + iface,
                "create it, or name an existing one (ip link) in iface="));
            continue;
        }
        const long long iface_mtu = std::atoll(iface_text->c_str());

        // An exception from read_setting becomes an empty value, so one bad setting ends in a
        // finding and the checks of the other devices go on. A key that is not given takes the
        // driver's default.
        auto number = [&](const char* key, long long def) -> std::optional<long long> {
            try {
                return ixo::transport::dpdk::read_setting(d.args, key, def, 1, 1ll << 30);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        const std::optional<long long> framesz =
            number("framesz", static_cast<long long>(af_packet_ring::DEFAULT_FRAMESZ));
        const std::optional<long long> blocksz =
            number("blocksz", static_cast<long long>(af_packet_ring::DEFAULT_BLOCKSZ));
        const std::optional<long long> framecnt =
            number("framecnt", static_cast<long long>(af_packet_ring::DEFAULT_FRAMECNT));
        // Set only when all three settings can be read, which is what later allows them to be
        // dereferenced. It carries framesz alone; blocksz and framecnt are checked as B and N
        // below.
        std::optional<af_packet_ring> ring;
        if (framesz && blocksz && framecnt) {
            ring.emplace();
            ring->framesz = static_cast<size_t>(*framesz);
        }
        // The MTU the port runs at, by the port's own rule; with a ring that
        // does not read, as if its slots held dpdk_mtu.
        af_packet_ring slots_of;
        slots_of.framesz       = ring ? ring->framesz : af_packet_ring::framesz_for(static_cast<size_t>(mtu));
        kernel_mtu_bound bound = kernel_mtu_bound::requested;
        // Both limits enter here, the slots through slots_of and the interface through its MTU. A
        // negative MTU is raised to 0 first, since the cast would turn it into a huge one that
        // limits nothing.
        const long long runs   = static_cast<long long>(ixo::transport::dpdk::kernel_backed_mtu(
              static_cast<size_t>(mtu), slots_of, static_cast<uint32_t>(std::max(0ll, iface_mtu)), bound));
        // Stops at 0, so an MTU smaller than the headers does not print a negative frame size.
        const std::string runs_text = "the port runs at MTU " + std::to_string(runs)
            + " (links of frame size up to " + std::to_string(std::max(0ll, runs - UDP_HDRS)) + ")";

        // With dpdk_mtu=9000 on an interface of 1500 this warns and offers both ways out: raise
        // the interface or lower dpdk_mtu. The frame check below follows in either case.
        if (iface_mtu < mtu)
            out.push_back(make(result::warn, "af_packet_mtu",
                who + ": " + iface + " has MTU " + *iface_text + ", below dpdk_mtu=" + mtu_text + ": "
                    + runs_text,
                "raise the interface's MTU (ip link set dev " + iface + " mtu " + mtu_text
                    + "), or lower dpdk_mtu to " + *iface_text));
        else
            out.push_back(make(result::pass, "af_packet_mtu",
                who + ": " + iface + " has MTU " + *iface_text + ", at least dpdk_mtu=" + mtu_text));

        // The steps from here on dereference the settings, so the device has to be left now.
        if (!ring) {
            out.push_back(make(result::fail, "af_packet_frame",
                who + ": framesz=" + d.args.get("framesz", "") + ", blocksz=" + d.args.get("blocksz", "")
                    + " or framecnt=" + d.args.get("framecnt", "") + " is no positive number",
                "give whole numbers, e.g. framesz=9216,blocksz=36864,framecnt=512"));
            continue;
        }
        const long long F = *framesz, B = *blocksz, N = *framecnt;
        const std::string ring_text =
            who + ": framesz=" + std::to_string(F) + ", blocksz=" + std::to_string(B);
        // Slots per block: blocksz=36864 with framesz=9216 gives 4, and framecnt=512 then makes
        // 128 whole blocks.
        const long long per_block     = B / F;
        // Sizes that fit dpdk_mtu, worked out by the same af_packet_ring functions that judge the
        // ring, and offered as the example in the fixes below.
        const size_t recipe           = af_packet_ring::framesz_for(static_cast<size_t>(mtu));
        const std::string recipe_text = "framesz=" + std::to_string(recipe)
            + ",blocksz=" + std::to_string(af_packet_ring::blocksz_for(recipe));
        const std::string slots = "its slots hold Ethernet frames of " + std::to_string(ring->tx_frame())
            + " bytes out and " + std::to_string(ring->rx_frame()) + " in";
        // The tests run from the frame to the block to the ring, and the first that fails is
        // reported. block_fits has to precede the framecnt test: with blocksz below framesz
        // per_block is 0, and N % per_block would divide by zero. A framesz of 9216 is 576 units
        // of 16 bytes, whereas 9000 is no whole number of them.
        if (F % static_cast<long long>(af_packet_ring::FRAME_ALIGN) != 0) {
            out.push_back(make(result::fail, "af_packet_frame",
                ring_text + ": framesz is not a multiple of " + std::to_string(af_packet_ring::FRAME_ALIGN)
                    + ": the kernel refuses the receive ring (\"could not set PACKET_RX_RING\")",
                "give framesz in whole 16-byte units, e.g. " + recipe_text + " for MTU " + mtu_text));
        } else if (!af_packet_ring::block_fits(static_cast<size_t>(B), ring->framesz)) {
            out.push_back(make(result::fail, "af_packet_frame",
                ring_text + ": blocksz is not a multiple of framesz and of "
                    + std::to_string(af_packet_ring::BLOCK_ALIGN)
                    + ": the driver sends only the first frame of each block, or its receive ring cannot be "
                      "set up",
                "make blocksz a multiple of both, e.g. " + recipe_text + " for MTU " + mtu_text));
        } else if (N % per_block != 0) {
            // The example rounds framecnt down to whole blocks but never below one: with 4 slots
            // per block, 510 becomes 127 * 4 = 508, and 3, which holds no whole block, becomes 4.
            // That second case is also the one the driver itself turns down.
            out.push_back(make(result::fail, "af_packet_frame",
                ring_text + ", framecnt=" + std::to_string(N)
                    + ": framecnt is not a whole number of blocks of " + std::to_string(per_block)
                    + " slots: "
                    + (N < per_block
                            ? "the driver refuses the ring (\"invalid AF_PACKET MMAP parameters\")"
                            : "the kernel refuses the receive ring (\"could not set PACKET_RX_RING\")"),
                "make framecnt a multiple of blocksz / framesz = " + std::to_string(per_block)
                    + ", e.g. framecnt=" + std::to_string(std::max(per_block, N / per_block * per_block))));
        } else if (ring->rx_room() > af_packet_ring::MAX_RX_ROOM) {
            // Here the slots are too large, not too small: the receive buffers must hold a whole
            // slot's frame, so the fix is to lower framesz.
            out.push_back(make(result::fail, "af_packet_frame",
                ring_text + ": its slots need receive buffers with a data room of "
                    + std::to_string(ring->rx_room()) + " bytes, beyond the "
                    + std::to_string(af_packet_ring::MAX_RX_ROOM)
                    + " a DPDK buffer holds: the context refuses the port",
                "lower framesz, e.g. " + recipe_text + " for MTU " + mtu_text));
        } else if (ring->mtu() < static_cast<size_t>(mtu)) {
            // The ring itself works, but its slots are smaller than dpdk_mtu asks for. runs_text
            // gives the MTU that results, in which the interface's own MTU is already counted.
            out.push_back(make(result::warn, "af_packet_frame",
                ring_text + ": " + slots + ", MTU " + std::to_string(ring->mtu())
                    + " both ways, below dpdk_mtu=" + mtu_text + ": " + runs_text,
                "raise framesz (blocksz a multiple of it and of "
                    + std::to_string(af_packet_ring::BLOCK_ALIGN) + "), e.g. " + recipe_text + " for MTU "
                    + mtu_text));
        } else {
            out.push_back(make(result::pass, "af_packet_frame",
                ring_text + ": " + slots + ", at least dpdk_mtu=" + mtu_text + " both ways; " + runs_text));
        }
    }
    return out;
}

}} // namespace ixo::linktest
