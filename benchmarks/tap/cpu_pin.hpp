// CPUs for the benchmark's helper threads (kernel senders and receivers):
// any CPU the process was allowed before the EAL pinned it, except the CPU
// of the busy-polling lcore under test, so that a helper never steals the
// worker's CPU nor queues behind the main thread.
#pragma once

#include <sched.h>

namespace ixo { namespace bench {

// Call before rte_eal_init (which narrows the main thread's CPUs).
void remember_process_cpus();
// Pins the calling thread to the remembered CPUs minus the busy lcore's.
void pin_helper_thread(unsigned busy_lcore);

}} // namespace ixo::bench
