// CPUs for the benchmark's helper threads (kernel senders and receivers):
// any CPU the process was allowed before the EAL pinned it, except those of
// the main lcore and of the busy-polling lcore under test. A helper then
// never steals the worker's CPU, and the thread on the main lcore's CPU (a
// client, or the waiter of a hand-off) finds its CPU idle, as it would if the
// peer were a remote device.
#pragma once

#include <sched.h>

namespace ixo { namespace bench {

// Call before rte_eal_init (which narrows the main thread's CPUs).
void remember_process_cpus();
// Pins the calling thread to the remembered CPUs minus the main lcore's and
// the busy lcore's.
void pin_helper_thread(unsigned busy_lcore);

}} // namespace ixo::bench
