// Google Benchmark main with one EAL for the whole program: no hugepages, no
// PCI, two lcores on two different CPUs where the machine has them (main
// lcore 0: requester; lcore 1: servicer).
#include <benchmark/benchmark.h>
#include <rte_eal.h>
#include <sched.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

namespace {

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
    // Different CPUs for the two lcores, as for a requester and its worker.
    const int second = cpus.size() > 1 ? cpus[1] : cpus[0];
    return "0@" + std::to_string(cpus[0]) + ",1@" + std::to_string(second);
}

} // namespace

namespace ixo { namespace bench {
// Ends the servicer lcore of the service-queue benchmarks, if it runs.
void stop_servicer();
}} // namespace ixo::bench

int main(int argc, char** argv)
{
    const std::string prefix = "bench_micro_" + std::to_string(getpid());
    const std::string lcores = lcore_map();
    std::vector<std::string> args = {"bench_micro", "--no-huge", "-m", "256", "--no-pci",
        "--file-prefix", prefix, "--lcores", lcores, "--log-level", "lib.eal:warning"};
    std::vector<char*> eal_argv;
    for (std::string& arg : args)
        eal_argv.push_back(&arg[0]);
    eal_argv.push_back(nullptr);
    if (rte_eal_init(static_cast<int>(args.size()), eal_argv.data()) < 0) {
        std::fprintf(stderr, "bench_micro: rte_eal_init failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ixo::bench::stop_servicer();
    rte_eal_cleanup();
    return 0;
}
