// One EAL for a test or benchmark program that needs no NIC: no hugepages, no
// PCI, a file prefix of its own and a fixed number of lcores mapped onto the
// CPUs this process may run on.
#pragma once

#include "allowed_cpus.hpp"
#include <rte_eal.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace ixo { namespace test {

// "0@a,1@b,..." for num_lcores lcores over the allowed CPUs, reusing them in
// turn when there are fewer CPUs than lcores.
inline std::string lcore_map(int num_lcores)
{
    std::vector<int> cpus = allowed_cpus();
    if (cpus.empty())
        cpus.push_back(0);
    std::string map;
    for (int lcore = 0; lcore < num_lcores; ++lcore) {
        if (!map.empty())
            map += ",";
        map += std::to_string(lcore) + "@" + std::to_string(cpus[lcore % cpus.size()]);
    }
    return map;
}

// rte_eal_init for program name with memory_mb of ordinary memory, the file
// prefix "<name>_<pid>", num_lcores lcores and any extra EAL arguments.
// False when the EAL refuses.
inline bool init_eal_without_hugepages(
    const std::string& name, int memory_mb, int num_lcores, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {name, "--no-huge", "-m", std::to_string(memory_mb), "--no-pci",
        "--file-prefix", name + "_" + std::to_string(getpid()), "--lcores", lcore_map(num_lcores)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return rte_eal_init(static_cast<int>(args.size()), argv.data()) >= 0;
}

}} // namespace ixo::test
