// CPUs for the benchmark's threads other than lcores (clients, kernel
// senders and receivers, hand-off waiters): any CPU the process was allowed
// before the EAL pinned it, except those of the main lcore and of the
// busy-polling lcore under test. Such a thread never steals the worker's CPU,
// and does not queue on the main lcore's CPU, which every rig on the machine
// shares.
#pragma once

#include <sched.h>

namespace ixo { namespace bench {

// Call before rte_eal_init (which narrows the main thread's CPUs).
void remember_process_cpus();
// Pins the calling thread to the remembered CPUs minus the main lcore's and
// the busy lcore's.
void pin_helper_thread(unsigned busy_lcore);

}} // namespace ixo::bench
