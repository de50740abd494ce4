/*
 * Collects the limits, privileges and realtime switch of the running process for the host checks,
 * or hands back what a test's replacement function returns. The replacement is shared by the whole
 * process and guarded by source_mutex.
 */
#include "host_facts.hpp"
#include <ixo/utils/thread.hpp>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace ixo { namespace linktest {

namespace {

constexpr unsigned CAP_SYS_NICE_BIT = 23; // linux/capability.h

std::mutex source_mutex;
// Callers hold source_mutex while they use the reference.
std::function<host_facts()>& source()
{
    static std::function<host_facts()> s;
    return s;
}

bool has_cap_sys_nice()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 7, "CapEff:") == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> CAP_SYS_NICE_BIT) & 1;
    }
    return false;
}

} // namespace

host_facts read_host_facts()
{
    {
        // The replacement runs with the lock held, so it must not call read_host_facts or
        // set_host_facts_source itself.
        std::lock_guard<std::mutex> lock(source_mutex);
        if (source())
            return source()();
    }
    host_facts f;
    struct rlimit lim;
    if (getrlimit(RLIMIT_RTPRIO, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        f.rtprio_limit = static_cast<uint64_t>(lim.rlim_cur);
    f.may_set_any_priority = geteuid() == 0 || has_cap_sys_nice();
    f.realtime             = ixo::realtime_enabled();
    f.own_pid              = static_cast<long>(getpid());
    return f;
}

void set_host_facts_source(std::function<host_facts()> s)
{
    std::lock_guard<std::mutex> lock(source_mutex);
    source() = std::move(s);
}

}} // namespace ixo::linktest
