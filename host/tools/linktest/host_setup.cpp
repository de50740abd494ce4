#include "host_setup.hpp"
#include "transport/bringup/ctx_settings.hpp"
#include "transport/bringup/eal_args.hpp"
#include "transport/bringup/nic_settings.hpp"
#include "utils/prefs.hpp"
#include <ixo/exception.hpp>
#include <ixo/printable.hpp>
#include <rte_config.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>

namespace ixo { namespace linktest {

using ixo::transport::dpdk::configured_nics;
using ixo::transport::dpdk::eal_args;
using ixo::transport::dpdk::nic_settings;
using ixo::transport::dpdk::read_setting;

namespace {

[[noreturn]] void bad_option(const std::string& option, const std::string& value, const std::string& why)
{
    throw ixo::value_error("EAL option " + option + " " + printable(value) + ": " + why);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// "03:00.0" or "0000:03:00.0" (before any ",devargs"), with the domain; empty
// when the text is no PCI address (a virtual device's name).
std::string pci_address(const std::string& item)
{
    static const std::regex pci("^(([0-9a-fA-F]{4,8}):)?([0-9a-fA-F]{2}):([0-9a-fA-F]{2})\\.([0-7])$");
    const std::string addr = item.substr(0, item.find(','));
    std::smatch m;
    if (!std::regex_match(addr, m, pci))
        return "";
    const std::string domain = m[2].matched ? m[2].str() : "0000";
    return lower(domain + ":" + m[3].str() + ":" + m[4].str() + "." + m[5].str());
}

// The EAL options the checks need, from the vector the context passes.
struct eal_view
{
    std::optional<std::map<unsigned, std::set<unsigned>>> lcores;
    std::optional<unsigned> main_lcore;
    std::vector<std::string> allow, block, vdevs;
    bool no_pci = false;
};

std::set<unsigned> cpus_of(const std::string& option, const std::string& text)
{
    const std::optional<std::set<unsigned>> cpus = parse_cpu_list(text);
    if (!cpus || cpus->empty())
        bad_option(option, text, "not a list of CPU numbers and ranges");
    return *cpus;
}

std::map<unsigned, std::set<unsigned>> coremask_lcores(const std::string& text)
{
    std::string hex = text;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex = hex.substr(2);
    std::map<unsigned, std::set<unsigned>> out;
    if (hex.empty() || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
        bad_option("-c", text, "not a hexadecimal core mask");
    unsigned bit = 0;
    for (auto it = hex.rbegin(); it != hex.rend(); ++it, bit += 4) {
        const unsigned nibble = static_cast<unsigned>(std::stoul(std::string(1, *it), nullptr, 16));
        for (unsigned b = 0; b < 4; ++b) {
            if ((nibble >> b) & 1) {
                if (bit + b >= RTE_MAX_LCORE)
                    bad_option("-c", text, "names a core beyond the EAL's lcore limit");
                out[bit + b] = {bit + b};
            }
        }
    }
    if (out.empty())
        bad_option("-c", text, "names no core");
    return out;
}

eal_view read_eal_options(const std::vector<std::string>& items)
{
    eal_view v;
    for (size_t i = 1; i < items.size(); ++i) {
        const std::string& w = items[i];
        std::string name, value;
        bool has_value = false;
        if (w.compare(0, 2, "--") == 0) {
            const size_t eq = w.find('=');
            name            = w.substr(0, eq);
            if (eq != std::string::npos) {
                value     = w.substr(eq + 1);
                has_value = true;
            }
        } else if (w.size() >= 2 && w[0] == '-') {
            name = w.substr(0, 2);
            if (w.size() > 2) {
                value     = w.substr(2);
                has_value = true;
            }
        } else {
            continue;
        }
        static const std::set<std::string> with_value = {
            "-l", "-c", "--lcores", "--main-lcore", "-a", "--allow", "-b", "--block", "--vdev"};
        if (name == "--no-pci") {
            v.no_pci = true;
            continue;
        }
        if (!with_value.count(name))
            continue;
        if (!has_value) {
            if (i + 1 == items.size())
                bad_option(name, "", "has no value");
            value = items[++i];
        }
        if (name == "-l") {
            std::map<unsigned, std::set<unsigned>> m;
            for (unsigned c : cpus_of(name, value))
                m[c] = {c};
            v.lcores = m;
        } else if (name == "-c") {
            v.lcores = coremask_lcores(value);
        } else if (name == "--lcores") {
            v.lcores = parse_lcores(value);
        } else if (name == "--main-lcore") {
            const std::set<unsigned> one = cpus_of(name, value);
            if (one.size() != 1 || value.find_first_of(",-") != std::string::npos)
                bad_option(name, value, "not one lcore number");
            v.main_lcore = *one.begin();
        } else if (name == "-a" || name == "--allow") {
            v.allow.push_back(value);
        } else if (name == "-b" || name == "--block") {
            v.block.push_back(value);
        } else {
            v.vdevs.push_back(value);
        }
    }
    return v;
}

host_device vdev_of(const std::string& text, const host_files& files)
{
    host_device d;
    const size_t comma = text.find(',');
    d.name             = text.substr(0, comma);
    d.named            = true;
    try {
        d.args = device_addr_t(comma == std::string::npos ? "" : text.substr(comma + 1));
    } catch (const std::exception& e) {
        bad_option("--vdev", text, e.what());
    }
    auto starts = [&](const char* prefix) { return d.name.compare(0, std::strlen(prefix), prefix) == 0; };
    if (starts("net_af_packet") || starts("eth_af_packet")) {
        d.kind  = host_device::af_packet;
        d.iface = d.args.has_key("iface") ? d.args["iface"] : "";
        // A name that could leave /sys/class/net is no interface.
        if (!d.iface.empty() && d.iface.find('/') == std::string::npos && d.iface != "." && d.iface != "..")
            d.mac = lower(files.read("/sys/class/net/" + d.iface + "/address").value_or(""));
    } else if (starts("net_tap")) {
        d.kind  = host_device::tap;
        d.iface = d.args.has_key("iface") ? d.args["iface"] : "";
        if (d.args.has_key("mac") && d.args["mac"] != "fixed")
            d.mac = lower(d.args["mac"]);
    } else {
        d.kind = host_device::other_vdev;
    }
    return d;
}

host_device pci_device(const std::string& addr, bool named, const host_files& files)
{
    host_device d;
    d.kind                = host_device::pci;
    d.name                = addr;
    d.named               = named;
    const std::string dir = "/sys/bus/pci/devices/" + addr;
    d.driver              = files.link_name(dir + "/driver").value_or("");
    for (const std::string& net : files.list(dir + "/net")) {
        d.mac = lower(files.read(dir + "/net/" + net + "/address").value_or(""));
        break;
    }
    return d;
}

// "(0-2)" or "3": a CPU or lcore set of --lcores.
std::set<unsigned> lcores_set(const std::string& whole, const std::string& part)
{
    std::string inner = part;
    if (inner.size() >= 2 && inner.front() == '(' && inner.back() == ')')
        inner = inner.substr(1, inner.size() - 2);
    const std::optional<std::set<unsigned>> s = parse_cpu_list(inner);
    if (!s || s->empty() || inner.find_first_of("()") != std::string::npos)
        bad_option("--lcores", whole, "\"" + printable(part) + "\" is not a number, range or (list)");
    return *s;
}

} // namespace

std::map<unsigned, std::set<unsigned>> parse_lcores(const std::string& text)
{
    std::map<unsigned, std::set<unsigned>> out;
    std::vector<std::string> elements;
    std::string cur;
    int depth = 0;
    for (char c : text) {
        if (c == '(')
            ++depth;
        if (c == ')' && --depth < 0)
            bad_option("--lcores", text, "unbalanced parentheses");
        if (c == ',' && depth == 0) {
            elements.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (depth != 0)
        bad_option("--lcores", text, "unbalanced parentheses");
    elements.push_back(cur);
    for (const std::string& e : elements) {
        const size_t at                 = e.find('@');
        const std::set<unsigned> lcores = lcores_set(text, e.substr(0, at));
        std::set<unsigned> cpus;
        if (at != std::string::npos)
            cpus = lcores_set(text, e.substr(at + 1));
        for (unsigned l : lcores) {
            if (l >= RTE_MAX_LCORE)
                bad_option("--lcores", text, "lcore " + std::to_string(l) + " is beyond the EAL's limit");
            out[l] = at == std::string::npos ? std::set<unsigned>{l} : cpus;
        }
    }
    return out;
}

host_setup host_setup::make(const device_addr_t& user_args, const host_files& files)
{
    host_setup s;
    s.dpdk_args        = ixo::prefs::get_dpdk_args(user_args);
    s.pools            = ixo::transport::dpdk::pool_settings::read(s.dpdk_args);
    const eal_view eal = read_eal_options(eal_args::make(s.dpdk_args).items());

    if (eal.lcores) {
        s.lcore_cpus = *eal.lcores;
    } else {
        // The EAL's default: an lcore on every CPU.
        const std::optional<std::set<unsigned>> online =
            parse_cpu_list(files.read("/sys/devices/system/cpu/online").value_or("0"));
        for (unsigned c : online && !online->empty() ? *online : std::set<unsigned>{0})
            s.lcore_cpus[c] = {c};
    }
    s.main_lcore = eal.main_lcore ? *eal.main_lcore : s.lcore_cpus.begin()->first;

    std::vector<std::string> allowed_pci;
    for (const std::string& item : eal.allow) {
        const std::string addr = pci_address(item);
        if (!addr.empty())
            allowed_pci.push_back(addr);
        else
            s.devices.push_back(vdev_of(item, files));
    }
    std::vector<host_device> pci;
    if (!eal.no_pci) {
        if (!allowed_pci.empty()) {
            for (const std::string& addr : allowed_pci)
                pci.push_back(pci_device(addr, true, files));
        } else {
            std::set<std::string> blocked;
            for (const std::string& item : eal.block)
                blocked.insert(pci_address(item));
            for (const std::string& addr : files.list("/sys/bus/pci/devices")) {
                // Network controllers only (PCI class 0x02).
                const std::string cls = files.read("/sys/bus/pci/devices/" + addr + "/class").value_or("");
                if (cls.compare(0, 4, "0x02") == 0 && !blocked.count(lower(addr)))
                    pci.push_back(pci_device(lower(addr), false, files));
            }
        }
    }
    // The EAL probes the PCI bus before the virtual devices.
    s.devices.insert(s.devices.begin(), pci.begin(), pci.end());
    for (const std::string& item : eal.vdevs)
        s.devices.push_back(vdev_of(item, files));

    const std::vector<device_addr_t> groups = ixo::separate_device_addr(user_args);
    std::set<std::string> matched;
    for (size_t i = 0; i < s.devices.size(); ++i) {
        const std::string& mac = s.devices[i].mac;
        if (mac.empty() || matched.count(mac))
            continue;
        const device_addr_t conf = nic_settings(mac, groups);
        if (!conf.has_key("dpdk_ipv4"))
            continue;
        host_port p;
        p.mac    = mac;
        p.device = i;
        if (conf.has_key("dpdk_lcore"))
            p.lcore = static_cast<unsigned>(read_setting(conf, "dpdk_lcore", 0, 0, RTE_MAX_LCORE - 1));
        s.ports.push_back(p);
        matched.insert(mac);
    }
    const configured_nics configured = configured_nics::find(user_args);
    for (const std::string& mac : configured.macs) {
        if (matched.count(mac))
            continue;
        const device_addr_t conf = nic_settings(mac, groups);
        host_port p;
        p.mac = mac;
        if (conf.has_key("dpdk_lcore"))
            p.lcore = static_cast<unsigned>(read_setting(conf, "dpdk_lcore", 0, 0, RTE_MAX_LCORE - 1));
        s.ports.push_back(p);
    }
    s.pool_ports = configured.count();
    return s;
}

std::map<unsigned, std::vector<std::string>> host_setup::workers() const
{
    std::map<unsigned, std::vector<std::string>> out;
    for (const host_port& p : ports) {
        if (p.lcore)
            out[*p.lcore].push_back(p.mac);
    }
    return out;
}

}} // namespace ixo::linktest
