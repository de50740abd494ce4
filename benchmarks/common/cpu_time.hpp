// The time CPUs spent busy, from /proc/stat: what ran on the leased CPUs of
// a transfer, the kernel's part (system, interrupts, softirqs) apart from
// the user's. Softirqs count wherever they ran (a veth peer's receive runs
// on the sender's CPU), which the threads' own times would miss.
#pragma once

#include <string>
#include <vector>

namespace ixo { namespace bench {

struct cpu_time
{
    double user_s   = 0; // user and nice
    double kernel_s = 0; // system, irq, softirq
    double busy_s() const { return user_s + kernel_s; }
};

// The busy time of cpus since boot (each listed once). Raises
// std::runtime_error when /proc/stat cannot be read.
cpu_time cpus_busy(const std::vector<int>& cpus);

cpu_time operator-(const cpu_time& a, const cpu_time& b);

// Prints "<prefix>_cpu_s_per_gb" (busy seconds per GB of payload moved) and
// "<prefix>_kernel_share" (the kernel's part of that time).
void print_cpu_cost(const std::string& prefix, const cpu_time& used, double payload_bytes);

}} // namespace ixo::bench
