// Google Benchmark main with one EAL for the whole program: no hugepages, no
// PCI, two lcores on two different CPUs where the machine has them (main
// lcore 0: requester; lcore 1: servicer).
#include "eal_without_hugepages.hpp"
#include <benchmark/benchmark.h>
#include <rte_eal.h>
#include <cstdio>

namespace ixo { namespace bench {
// Ends the servicer lcore of the service-queue benchmarks, if it runs.
void stop_servicer();
}} // namespace ixo::bench

int main(int argc, char** argv)
{
    // Two lcores on different CPUs where the machine has them, as for a
    // requester and its worker.
    if (!ixo::test::init_eal_without_hugepages(
            "bench_micro", 256, 2, {"--log-level", "lib.eal:warning"})) {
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
