#include "transport/bringup/nic_settings.hpp"
#include "utils/prefs.hpp"
#include <algorithm>

namespace ixo { namespace transport { namespace dpdk {

configured_nics configured_nics::find(const device_addr_t& user_args)
{
    configured_nics nics;
    for (const device_addr_t& group : ixo::separate_device_addr(user_args)) {
        if (!group.has_key("dpdk_ipv4"))
            continue;
        if (group.has_key("dpdk_mac"))
            nics.macs.insert(group["dpdk_mac"]);
        else
            ++nics.without_mac;
    }
    const std::string section_prefix = "dpdk_mac=";
    config_parser& conf              = ixo::prefs::get_ixo_config();
    for (const std::string& section : conf.sections()) {
        if (section.compare(0, section_prefix.size(), section_prefix) != 0)
            continue;
        const std::vector<std::string> options = conf.options(section);
        if (std::find(options.begin(), options.end(), "dpdk_ipv4") != options.end())
            nics.macs.insert(section.substr(section_prefix.size()));
    }
    return nics;
}

device_addr_t nic_settings(const std::string& mac, const std::vector<device_addr_t>& user_groups)
{
    device_addr_t entry;
    entry["dpdk_mac"] = mac;
    for (const device_addr_t& group : user_groups) {
        if (group.has_key("dpdk_mac") && group["dpdk_mac"] == mac) {
            entry.update(group, false);
            break;
        }
    }
    return ixo::prefs::get_dpdk_nic_args(entry);
}

}}} // namespace ixo::transport::dpdk
