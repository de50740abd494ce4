// CPUs for busy threads. Every busy thread of a benchmark (user loops,
// kernel senders and receivers, requesters) and every racing thread of a
// test (race_cpus) runs on a CPU of its own, leased the way the test rig
// leases its worker lcores' CPUs: an exclusive flock on
// /run/ixo-rig/cpu<N>.lock. Rigs, tests and benchmarks running at once
// therefore never put two busy threads on one CPU.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ixo { namespace bench {

class cpu_lease
{
public:
    // Leases count CPUs among those this process may run on (or among
    // `among`), except the first (the main lcores', which every rig shares)
    // and except `taken` (this process's own lcores). Takes all or none,
    // retrying until timeout (then raises std::runtime_error): no
    // hold-and-wait, as the rig. Where the machine has fewer such CPUs than
    // count, leases what there is and adds the first CPU, shared; with none,
    // that CPU alone.
    static cpu_lease make(unsigned count,
        const std::vector<int>& taken,
        std::chrono::seconds timeout,
        const std::vector<int>& among = {});

    cpu_lease() = default;
    ~cpu_lease();
    cpu_lease(cpu_lease&& other) noexcept;
    cpu_lease& operator=(cpu_lease&& other) noexcept;
    cpu_lease(const cpu_lease&)            = delete;
    cpu_lease& operator=(const cpu_lease&) = delete;

    const std::vector<int>& cpus() const { return _cpus; }
    // The CPU of thread i: the leased CPUs in turn.
    int cpu(unsigned i) const { return _cpus.empty() ? -1 : _cpus[i % _cpus.size()]; }
    // Threads that got a CPU of their own (the rest share).
    unsigned leased() const { return static_cast<unsigned>(_fds.size()); }

private:
    void _release();

    std::vector<int> _cpus;
    std::vector<int> _fds; // one flock'ed lock file per leased CPU
};

// Pins the calling thread to cpu (ignored when negative).
void pin_thread(int cpu);
// "3,7" <-> {3, 7}. parse raises std::runtime_error on anything else.
std::vector<int> parse_cpu_list(const std::string& text);
std::string cpu_list_text(const std::vector<int>& cpus);
// The CPUs an EAL "--lcores" map such as "0@0,1@7" gives: all of them, and
// the one of lcore (-1 when the map does not name it).
std::vector<int> coremap_cpus(const std::string& coremap);
int coremap_cpu(const std::string& coremap, unsigned lcore);

}} // namespace ixo::bench
