// The NICs the settings configure, read before (or without) the EAL: from
// the arguments' device groups and the preference files' NIC sections.
#pragma once

#include <ixo/device_addr.hpp>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// NICs given an address ("dpdk_ipv4"): by MAC, from a user group with
// "dpdk_mac" or a preference section dpdk_mac=<mac>, and the user groups
// that give an address without a MAC. What the pools are sized for.
struct configured_nics
{
    std::set<std::string> macs;
    size_t without_mac = 0;

    size_t count() const { return macs.size() + without_mac; }
    static configured_nics find(const device_addr_t& user_args);
};

// The merged settings of the NIC with that MAC, as the context makes them:
// "dpdk_mac", then the first user group naming that MAC, then the
// preference section of the MAC under them (ixo::prefs::get_dpdk_nic_args).
device_addr_t nic_settings(const std::string& mac, const std::vector<device_addr_t>& user_groups);

}}} // namespace ixo::transport::dpdk
