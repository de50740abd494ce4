// GoogleTest main for the DPDK unit tests: one EAL for the whole program,
// without hugepages or PCI, with at least 4 lcores whatever the CPU count.
#include <gtest/gtest.h>
#include <rte_eal.h>
#include <sched.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Lcores the tests may launch workers on, main lcore included.
constexpr int UNIT_LCORES = 4;

// "0@a,1@b,2@c,3@d" over the CPUs this process may run on, reusing them in
// turn when there are fewer than UNIT_LCORES.
std::string lcore_map()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
        }
    }
    if (cpus.empty())
        cpus.push_back(0);
    std::string map;
    for (int lcore = 0; lcore < UNIT_LCORES; ++lcore) {
        if (!map.empty())
            map += ",";
        map += std::to_string(lcore) + "@" + std::to_string(cpus[lcore % cpus.size()]);
    }
    return map;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Workers started by the tests must not become realtime busy-pollers.
    setenv("IXO_REALTIME", "0", 1);

    const std::string prefix = "unit_dpdk_" + std::to_string(getpid());
    const std::string lcores = lcore_map();
    std::vector<std::string> args = {"unit_dpdk", "--no-huge", "-m", "512", "--no-pci",
        "--file-prefix", prefix, "--lcores", lcores};
    std::vector<char*> eal_argv;
    for (std::string& arg : args)
        eal_argv.push_back(&arg[0]);
    eal_argv.push_back(nullptr);
    if (rte_eal_init(static_cast<int>(args.size()), eal_argv.data()) < 0) {
        std::fprintf(stderr, "unit_dpdk: rte_eal_init failed\n");
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    rte_eal_cleanup();
    return result;
}
