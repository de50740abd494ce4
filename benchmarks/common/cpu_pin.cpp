#include "common/cpu_pin.hpp"
#include <rte_lcore.h>
#include <pthread.h>

namespace ixo { namespace bench {

namespace {
cpu_set_t process_cpus;
bool remembered = false;
} // namespace

void remember_process_cpus()
{
    CPU_ZERO(&process_cpus);
    remembered = sched_getaffinity(0, sizeof(process_cpus), &process_cpus) == 0;
}

void pin_helper_thread(unsigned busy_lcore)
{
    if (!remembered)
        return;
    cpu_set_t set = process_cpus;
    const rte_cpuset_t busy = rte_lcore_cpuset(busy_lcore);
    const rte_cpuset_t main_cpus = rte_lcore_cpuset(rte_get_main_lcore());
    cpu_set_t rest;
    CPU_ZERO(&rest);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set) && !CPU_ISSET(cpu, &busy) && !CPU_ISSET(cpu, &main_cpus))
            CPU_SET(cpu, &rest);
    }
    // On a machine with no other CPU, share.
    if (CPU_COUNT(&rest) == 0)
        rest = set;
    pthread_setaffinity_np(pthread_self(), sizeof(rest), &rest);
}

}} // namespace ixo::bench
