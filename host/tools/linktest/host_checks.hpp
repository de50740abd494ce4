// The host checks: each judges one part of the host against the set-up and
// gives its findings, with the fix for what is not right.
#pragma once

#include "host_facts.hpp"
#include "host_files.hpp"
#include "host_setup.hpp"
#include <string>
#include <vector>

namespace ixo { namespace linktest {

struct check_result
{
    enum status_t { pass, warn, fail };
    status_t status = pass;
    std::string check; // the check's name, e.g. "hugepages"
    std::string text;  // what was found
    std::string fix;   // one sentence; empty for a pass
};

const char* status_name(check_result::status_t s);

// The ports found and their worker lcores.
std::vector<check_result> check_ports(const host_setup& s);
// Free hugepages against the pools, in all and on the main lcore's node.
std::vector<check_result> check_hugepages(const host_setup& s, const host_files& f);
// Each port's NUMA node against its worker's.
std::vector<check_result> check_port_numa(const host_setup& s, const host_files& f);
// The driver of each PCI device and the IOMMU.
std::vector<check_result> check_pci(const host_setup& s, const host_files& f);
// An af_packet device's interface MTU and ring frame size.
std::vector<check_result> check_af_packet(const host_setup& s, const host_files& f);

// The worker CPUs: isolated, without other programs' threads, at full
// frequency.
std::vector<check_result> check_worker_cpus(
    const host_setup& s, const host_files& f, const host_facts& facts);
// Realtime scheduling of the workers: throttling and the priority limit.
std::vector<check_result> check_realtime(const host_files& f, const host_facts& facts);

// The NUMA node of a CPU (node*/cpulist); nothing on a machine without
// NUMA information.
std::optional<int> cpu_node(const host_files& f, unsigned cpu);

}} // namespace ixo::linktest
