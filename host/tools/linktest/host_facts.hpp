// What the host checks learn from the process rather than from files: its
// limits, privileges and environment. Tests replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ixo { namespace linktest {

struct host_facts
{
    // RLIMIT_RTPRIO, soft limit; nothing when unlimited.
    std::optional<uint64_t> rtprio_limit;
    // Root, or CAP_SYS_NICE in the effective set: any realtime priority.
    bool may_set_any_priority = false;
    // IXO_REALTIME as the workers read it: false keeps them off SCHED_FIFO.
    bool realtime = true;
    // This process, whose own threads are not counted on worker CPUs.
    long own_pid = 0;
};

// The facts of this process, or those a test set.
host_facts read_host_facts();
// Replaces read_host_facts' answer until reset with an empty function.
void set_host_facts_source(std::function<host_facts()> source);

}} // namespace ixo::linktest
