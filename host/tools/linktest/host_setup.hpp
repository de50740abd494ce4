// The set-up the host checks judge: what the merged arguments (the user's
// over the preference files, as the context merges them) give the EAL and
// the ports, read without starting the EAL.
#pragma once

#include "host_files.hpp"
#include <ixo/device_addr.hpp>
#include "transport/bringup/ctx_settings.hpp"
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ixo { namespace linktest {

// A device the EAL would probe.
struct host_device
{
    enum kind_t { pci, af_packet, tap, other_vdev };
    kind_t kind = pci;
    // The PCI address (with domain) or the virtual device's name.
    std::string name;
    // A virtual device's arguments (iface=..., framesz=...).
    device_addr_t args;
    // The kernel interface of an af_packet or tap device.
    std::string iface;
    // Lower case; empty when it cannot be known before the EAL runs (a PCI
    // device that a DPDK driver holds, a tap without mac=).
    std::string mac;
    // The kernel driver bound to a PCI device; empty when none.
    std::string driver;
    // Named by the arguments (-a, --vdev), not found by the PCI scan.
    bool named = false;
};

// A NIC the settings give an address: a port of the transport.
struct host_port
{
    std::string mac;
    // "dpdk_lcore"; nothing when absent or not a number.
    std::optional<unsigned> lcore;
    // Index into host_setup::devices; nothing when no device has the MAC.
    std::optional<size_t> device;
};

struct host_setup
{
    // The merged DPDK section.
    device_addr_t dpdk_args;
    // The EAL's lcores and the CPUs each runs on.
    std::map<unsigned, std::set<unsigned>> lcore_cpus;
    unsigned main_lcore = 0;
    std::vector<host_device> devices;
    std::vector<host_port> ports;
    // Ports the pools are sized for (as the context counts them), and the
    // settings that size them (read as the context reads them).
    size_t pool_ports = 0;
    ixo::transport::dpdk::pool_settings pools{};

    // Raises ixo::value_error naming the input for arguments or EAL options
    // that do not read (the EAL and the context would refuse them too).
    static host_setup make(const device_addr_t& user_args, const host_files& files);

    // The worker lcores: those the ports name, with their ports' MACs.
    std::map<unsigned, std::vector<std::string>> workers() const;
};

// The CPUs of an EAL --lcores value ("0@0,1@(2-3),(4-5)@6", "1-3"):
// lcore to CPUs. Raises ixo::value_error naming the text when it does not read.
std::map<unsigned, std::set<unsigned>> parse_lcores(const std::string& text);

}} // namespace ixo::linktest
