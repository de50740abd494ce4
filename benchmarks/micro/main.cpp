// Google Benchmark main with one EAL for the whole program: no hugepages, no
// PCI, two lcores (main lcore 0: requester; lcore 1: servicer), each on a
// CPU leased as the rig leases its workers' (tests/support/cpu_pin.hpp), so
// that no other benchmark or rig busy-polls there meanwhile.
#include "cpu_pin.hpp"
#include "eal_cleanup.hpp"
#include "eal_without_hugepages.hpp"
#include <benchmark/benchmark.h>
#include <rte_eal.h>
#include <sched.h>
#include <cstdio>
#include <exception>

namespace ixo { namespace bench {
// Ends the servicer lcore of the service-queue benchmarks, if it runs.
void stop_servicer();
}} // namespace ixo::bench

namespace {

// How long the benchmark waits for two free CPUs.
constexpr auto LEASE_TIMEOUT = std::chrono::seconds(120);

} // namespace

int main(int argc, char** argv)
{
    ixo::bench::cpu_lease cpus;
    try {
        cpus = ixo::bench::cpu_lease::make(2, {}, LEASE_TIMEOUT);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_micro: %s\n", e.what());
        return 1;
    }
    // The EAL maps its lcores onto the CPUs this process may run on: the
    // leased ones.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus.cpus())
        CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        std::perror("bench_micro: sched_setaffinity");
        return 1;
    }
    std::fprintf(stderr, "bench_micro: CPUs %s (%u leased)\n", ixo::bench::cpu_list_text(cpus.cpus()).c_str(),
        cpus.leased());
    if (!ixo::test::init_eal_without_hugepages("bench_micro", 256, 2, {"--log-level", "lib.eal:warning"})) {
        std::fprintf(stderr, "bench_micro: rte_eal_init failed\n");
        return 1;
    }
    benchmark::AddCustomContext("cpus", ixo::bench::cpu_list_text(cpus.cpus()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ixo::bench::stop_servicer();
    ixo::test::end_eal();
    return 0;
}
