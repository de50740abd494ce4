#include "race_cpus.hpp"
#include "allowed_cpus.hpp"
#include "cpu_pin.hpp"
#include <rte_lcore.h>
#include <sched.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

namespace ixo { namespace test {

namespace {

// How long a test waits for free CPUs before it runs on unleased ones: the
// rig and the benchmarks hold theirs for a run.
constexpr auto LEASE_TIMEOUT = std::chrono::seconds(30);

// The CPUs of the EAL's lcores (none without an EAL).
std::vector<int> lcore_cpus()
{
    std::vector<int> cpus;
    unsigned lcore;
    RTE_LCORE_FOREACH(lcore)
    {
        const rte_cpuset_t set = rte_lcore_cpuset(lcore);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set) && std::find(cpus.begin(), cpus.end(), cpu) == cpus.end())
                cpus.push_back(cpu);
        }
    }
    return cpus;
}

} // namespace

race_cpus race_cpus::make(unsigned count)
{
    race_cpus r;
    const std::vector<int> taken = lcore_cpus();
    try {
        auto lease = std::make_shared<bench::cpu_lease>(
            bench::cpu_lease::make(count, taken, LEASE_TIMEOUT, start_cpus()));
        r._cpus  = lease->cpus();
        r._lease = std::move(lease);
        return r;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "race_cpus: %s; the threads run on CPUs not leased\n", e.what());
    }
    for (int cpu : start_cpus()) {
        if (std::find(taken.begin(), taken.end(), cpu) == taken.end() && r._cpus.size() < count)
            r._cpus.push_back(cpu);
    }
    if (r._cpus.empty())
        r._cpus = start_cpus().empty() ? std::vector<int>{0} : std::vector<int>{start_cpus().front()};
    return r;
}

std::thread race_cpus::thread(unsigned i, std::function<void()> fn) const
{
    const int on = cpu(i);
    return std::thread([on, fn = std::move(fn)] {
        bench::pin_thread(on);
        fn();
    });
}

}} // namespace ixo::test
