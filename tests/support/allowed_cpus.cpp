/*
 * Reads the calling thread's affinity mask through sched_getaffinity, and does so once during
 * static initialisation so that start_cpus keeps returning the set found at load.
 */
#include "allowed_cpus.hpp"
#include <sched.h>

namespace ixo { namespace test {

std::vector<int> allowed_cpus()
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
    return cpus;
}

namespace {

// Read before main runs.
const std::vector<int> g_start_cpus = allowed_cpus();

} // namespace

const std::vector<int>& start_cpus()
{
    return g_start_cpus;
}

}} // namespace ixo::test
