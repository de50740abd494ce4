// CPUs of their own for a test's threads that must race. Threads made after
// the EAL's init inherit its main lcore's one CPU, where producers and a
// consumer take turns and the race a test means never happens.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ixo { namespace test {

class race_cpus
{
public:
    // count CPUs, leased as the benchmarks lease theirs (an exclusive lock
    // per CPU, shared with the rig and the benchmarks) among the CPUs the
    // program started with, apart from the EAL lcores' CPUs. When the lease
    // cannot be had in time the threads still get distinct CPUs, unleased,
    // and a line says so.
    static race_cpus make(unsigned count);

    // The CPU of thread i: the CPUs in turn when there are fewer than asked.
    int cpu(unsigned i) const { return _cpus[i % _cpus.size()]; }
    const std::vector<int>& cpus() const { return _cpus; }

    // A thread that runs fn on cpu(i).
    std::thread thread(unsigned i, std::function<void()> fn) const;

private:
    std::vector<int> _cpus;
    std::shared_ptr<void> _lease; // held while the CPUs are in use
};

}} // namespace ixo::test
