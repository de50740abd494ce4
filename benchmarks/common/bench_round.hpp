// One round of a benchmark that compares the transport with a reference on
// the same CPUs: this process leases the CPUs of the benchmark's threads
// once, runs each phase (the transport, the reference) as a child process of
// the same program on them (each needs an EAL of its own, and an EAL cannot
// start twice in one process), and measures the cross-core round trip
// between the user thread's CPU and the worker lcore's CPU before, between
// and after the phases, while nothing else runs on them: on a VM that round
// trip swings within seconds, and every two-thread figure swings with it.
#pragma once

#include "cpu_pin.hpp"
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ixo { namespace bench {

// Results of a phase: name -> value of its "RESULT <name> <value>" lines.
using results = std::map<std::string, double>;

// Prints "RESULT <name> <value>" on stdout, flushed.
void print_result_line(const std::string& name, double value);

// Median round trip in ns of one cache line bounced between a thread on
// cpu_a and one on cpu_b, count times (timed with the TSC, whose rate is
// taken from the steady clock over the same interval: no EAL needed).
double measure_round_trip(int cpu_a, int cpu_b, unsigned count);

class bench_round
{
public:
    // Leases `threads` CPUs (cpu_lease) besides those of the EAL lcores in
    // coremap (the rig's "dpdk_coremap", as "--lcores" takes it), whose
    // worker_lcore is the worker. Raises std::runtime_error.
    static bench_round make(unsigned threads, const std::string& coremap, unsigned worker_lcore);

    // Measures the round trip between thread 0's CPU and the worker's and
    // prints it as "RESULT rtt_<label>_ns".
    double round_trip(const std::string& label);
    // Runs this program (or `program`, another build of it) with args and
    // "--cpus <the leased CPUs>", relays its output (result names prefixed
    // with result_prefix), and returns its results. Raises when it fails.
    results phase(std::vector<std::string> args,
        const std::string& program       = "",
        const std::string& result_prefix = "") const;

    const cpu_lease& cpus() const { return _lease; }
    int worker_cpu() const { return _worker_cpu; }

private:
    cpu_lease _lease;
    int _worker_cpu = -1;
};

}} // namespace ixo::bench
