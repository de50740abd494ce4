/*
 * Judges from /proc, /sys and the process's own limits whether the busy-polling workers get their
 * CPUs undisturbed, and returns pass or warn findings, the warnings with a fix in words.
 * check_worker_cpus gathers the isolated, tickless and online CPU sets and one snapshot of other
 * processes' threads, then holds the CPUs of the workers against them. check_realtime sets the
 * kernel's throttling and the priority limit against what SCHED_FIFO workers need. Files are read
 * through host_files, so a fixture tree can stand in for the host, and no state is kept between
 * calls.
 */
#include "host_checks.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include <ixo/utils/thread.hpp>
#include <algorithm>
#include <sstream>

namespace ixo { namespace linktest {

namespace {

constexpr unsigned long PF_KTHREAD = 0x00200000; // linux/sched.h: a kernel thread
// Threads named in a finding; the rest are counted.
constexpr size_t THREADS_SHOWN = 3;

using result = check_result;

result make(
    result::status_t st, const std::string& check, const std::string& text, const std::string& fix = "")
{
    return result{st, check, text, fix};
}

// The value of name= on the kernel command line, or "".
std::string cmdline_value(const std::string& cmdline, const std::string& name)
{
    std::istringstream in(cmdline);
    std::string word;
    std::string value;
    // A later name= overwrites an earlier one, so the last wins: "nohz_full=2 nohz_full=4-5" gives
    // "4-5".
    while (in >> word) {
        if (word == "--")
            break; // the rest is init's
        // The "=" is part of the comparison, so a longer parameter that only begins with the same
        // letters does not match.
        if (word.compare(0, name.size() + 1, name + "=") == 0)
            value = word.substr(name.size() + 1);
    }
    return value;
}

// CPUs of isolcpus= (its flags, "nohz," "domain," "managed_irq,", skipped).
std::set<unsigned> isolcpus_of(const std::string& value)
{
    std::string list;
    std::istringstream in(value);
    // "managed_irq,domain,2-3,8" leaves "2-3,8". The flags have to go first, because
    // parse_cpu_list refuses the whole text for one item that is neither a number nor a range.
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty() && std::isdigit(static_cast<unsigned char>(item[0])))
            list += (list.empty() ? "" : ",") + item;
    }
    return parse_cpu_list(list).value_or(std::set<unsigned>{});
}

// Union of a CPU list file and a list from the command line. A half that is missing or does not
// parse counts as empty, so one bad source does not discard the other. cmdline_set must be a plain
// list; the value of isolcpus= goes through isolcpus_of instead.
std::set<unsigned> cpus_from(const host_files& f, const std::string& file, const std::string& cmdline_set)
{
    std::set<unsigned> out        = parse_cpu_list(f.read(file).value_or("")).value_or(std::set<unsigned>{});
    const std::set<unsigned> more = parse_cpu_list(cmdline_set).value_or(std::set<unsigned>{});
    out.insert(more.begin(), more.end());
    return out;
}

// std::includes needs both ranges sorted, which std::set gives. The whole of part must be there:
// {4,5} is not included in {4}, while an empty part is included in any set.
bool includes(const std::set<unsigned>& all, const std::set<unsigned>& part)
{
    return std::includes(all.begin(), all.end(), part.begin(), part.end());
}

// What one thread's stat and status files told at the moment of the scan. allowed stays empty when
// status gives no readable CPU list; such a thread can then count only by running on a worker's
// CPU. last_cpu is where the thread last ran, so it tells of present load only together with
// running.
struct thread_seen
{
    std::string name;
    long pid;
    std::set<unsigned> allowed;
    int last_cpu;
    bool running;
};

// The user-space threads of other processes.
std::vector<thread_seen> other_threads(const host_files& f, long own_pid)
{
    // Goes down to /proc/PID/task/TID because CPU affinity belongs to a thread, not to its
    // process. The process own_pid is passed over with all its threads, so the workers never count
    // as their own rivals.
    std::vector<thread_seen> out;
    // /proc also holds names such as "meminfo", on which std::stol would throw, so this test has
    // to come before the conversion.
    auto number = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit);
    };
    for (const std::string& pid : f.list("/proc")) {
        if (!number(pid) || std::stol(pid) == own_pid)
            continue;
        for (const std::string& tid : f.list("/proc/" + pid + "/task")) {
            const std::string dir                   = "/proc/" + pid + "/task/" + tid;
            const std::optional<std::string> stat   = f.read(dir + "/stat");
            const std::optional<std::string> status = f.read(dir + "/status");
            if (!stat || !status)
                continue; // ended meanwhile
            // A thread's name may itself hold blanks and parentheses, so it runs from the first
            // "(" to the last ")": "812 (a (b) c) S 1" gives "a (b) c". Splitting the whole line
            // at blanks would shift the fields after such a name.
            const size_t open = stat->find('('), close = stat->rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open)
                continue;
            // Fields after the name: state is field 3, flags 9, processor 39.
            std::istringstream in(stat->substr(close + 1));
            // The index is the field number less 3, as the pid and the name are cut off: state is
            // fields[0], flags fields[6] and processor fields[36], hence the minimum of 37
            // entries.
            std::vector<std::string> fields;
            for (std::string w; in >> w;)
                fields.push_back(w);
            if (fields.size() < 37)
                continue;
            const unsigned long flags = std::strtoul(fields[6].c_str(), nullptr, 10);
            if (flags & PF_KTHREAD)
                continue;
            thread_seen t;
            t.name     = stat->substr(open + 1, close - open - 1);
            t.pid      = std::stol(pid);
            t.running  = fields[0] == "R";
            t.last_cpu = std::atoi(fields[36].c_str());
            std::istringstream st(*status);
            for (std::string line; std::getline(st, line);) {
                // The prefix is 18 characters long, and its "_list:" keeps the hexadecimal
                // "Cpus_allowed:" line from matching.
                if (line.compare(0, 18, "Cpus_allowed_list:") == 0) {
                    std::string v = line.substr(18);
                    // A tab stands before the list, and parse_cpu_list takes no blanks: left in,
                    // it would turn the whole list into an empty set.
                    v.erase(std::remove_if(v.begin(), v.end(), ::isspace), v.end());
                    t.allowed = parse_cpu_list(v).value_or(std::set<unsigned>{});
                }
            }
            out.push_back(t);
        }
    }
    return out;
}

// Lcore 2 on CPUs 4 and 5 reads "worker lcore 2 (CPUs 4-5)".
std::string lcore_text(unsigned lcore, const std::set<unsigned>& cpus)
{
    return "worker lcore " + std::to_string(lcore) + " (CPU" + (cpus.size() > 1 ? "s " : " ")
        + cpu_list_text(cpus) + ")";
}

} // namespace

// Searches the cpulist of the node folders for the CPU. The result is empty when the machine shows
// no node folders or none of them lists the CPU, and callers must keep that apart from node 0.
std::optional<int> cpu_node(const host_files& f, unsigned cpu)
{
    for (const std::string& node : f.list("/sys/devices/system/node")) {
        // The folder also holds entries such as "online" and "possible". A node folder has its
        // number after the four letters, and atoi reads it from there: "node1" gives 1.
        if (node.compare(0, 4, "node") != 0 || node.size() == 4)
            continue;
        const std::optional<std::set<unsigned>> cpus =
            parse_cpu_list(f.read("/sys/devices/system/node/" + node + "/cpulist").value_or(""));
        if (cpus && cpus->count(cpu))
            return std::atoi(node.c_str() + 4);
    }
    return std::nullopt;
}

// A worker lcore with known CPUs gets one cpu_isolation and one cpu_threads finding, and in a
// second pass one cpu_governor finding per CPU. s.lcore_cpus serves twice: as the worker's own
// CPUs and as the list of lcores that may overlap them, the main lcore included.
std::vector<check_result> check_worker_cpus(const host_setup& s, const host_files& f, const host_facts& facts)
{
    std::vector<result> out;
    const std::string cmdline         = f.read("/proc/cmdline").value_or("");
    // The running kernel's list and the boot parameter are joined, so isolation shows up even if
    // just one of the two can be read. isolcpus= is merged by hand because cpus_from would not get
    // past its flags.
    const std::set<unsigned> isolated = [&] {
        std::set<unsigned> c          = cpus_from(f, "/sys/devices/system/cpu/isolated", "");
        const std::set<unsigned> more = isolcpus_of(cmdline_value(cmdline, "isolcpus"));
        c.insert(more.begin(), more.end());
        return c;
    }();
    const std::set<unsigned> nohz =
        cpus_from(f, "/sys/devices/system/cpu/nohz_full", cmdline_value(cmdline, "nohz_full"));
    const std::set<unsigned> online =
        parse_cpu_list(f.read("/sys/devices/system/cpu/online").value_or("")).value_or(std::set<unsigned>{});
    // Scanned once ahead of the loop, so all workers are judged against the same snapshot and
    // /proc is not walked again for each.
    const std::vector<thread_seen> threads = other_threads(f, facts.own_pid);

    for (const auto& w : s.workers()) {
        const unsigned lcore = w.first;
        const auto found     = s.lcore_cpus.find(lcore);
        if (found == s.lcore_cpus.end())
            continue; // check_ports reports it
        const std::set<unsigned>& cpus = found->second;
        const std::string who          = lcore_text(lcore, cpus);
        const std::string list         = cpu_list_text(cpus);

        // The whole set must be isolated: an lcore on CPUs 4-5 with only 4 isolated gets the
        // warning. A missing nohz_full changes the text but not the pass.
        if (includes(isolated, cpus)) {
            out.push_back(make(result::pass, "cpu_isolation",
                who + " is isolated from the scheduler (isolcpus)"
                    + (includes(nohz, cpus)
                            ? " and tickless (nohz_full)"
                            : ", not tickless (no nohz_full): the timer tick still interrupts it")));
        } else {
            out.push_back(make(result::warn, "cpu_isolation",
                who
                    + " is not isolated: the kernel schedules other threads there, which take the CPU from "
                      "the busy-polling worker",
                "add isolcpus=" + list + " nohz_full=" + list
                    + " to the kernel command line (GRUB_CMDLINE_LINUX in /etc/default/grub, then "
                      "update-grub) and reboot"));
        }

        // Other lcores on the same CPUs, and other programs' threads placed or
        // running there.
        std::vector<std::string> sharing;
        // An lcore may be mapped to several CPUs, and a single one in common is enough to count as
        // sharing.
        for (const auto& other : s.lcore_cpus) {
            if (other.first == lcore)
                continue;
            std::set<unsigned> common;
            std::set_intersection(other.second.begin(), other.second.end(), cpus.begin(), cpus.end(),
                std::inserter(common, common.begin()));
            if (!common.empty())
                sharing.push_back("lcore " + std::to_string(other.first)
                    + (other.first == s.main_lcore ? " (the main lcore)" : ""));
        }
        std::vector<std::string> seen;
        for (const thread_seen& t : threads) {
            // With 16 online CPUs, a thread allowed on 8 of them, the worker's among them, is
            // placed (8 * 2 <= 16), and one allowed on 9 is not. When the online list cannot be
            // read, placement is not judged and a thread counts only by running there.
            std::set<unsigned> common;
            std::set_intersection(t.allowed.begin(), t.allowed.end(), cpus.begin(), cpus.end(),
                std::inserter(common, common.begin()));
            // Confined to a few CPUs, the worker's among them, a thread competes
            // with the worker; one free to use most CPUs is balanced away from a
            // busy one (and is the isolation check's matter).
            const bool placed = !common.empty() && !online.empty() && t.allowed.size() * 2 <= online.size();
            // A thread in state R whose last CPU is the worker's counts whatever its mask allows.
            // The sign is tested before the cast, since a negative number made unsigned would
            // become a huge CPU number.
            const bool running =
                t.running && t.last_cpu >= 0 && cpus.count(static_cast<unsigned>(t.last_cpu));
            // One entry per thread, so a process with several threads there appears several times
            // under the same pid. The pid, not the thread's id, is what the fix needs, as taskset
            // -a covers all threads of a process.
            if (placed || running)
                seen.push_back(t.name + " (pid " + std::to_string(t.pid) + ")");
        }
        if (sharing.empty() && seen.empty()) {
            out.push_back(make(result::pass, "cpu_threads",
                who + " has no other lcore, and no thread of another program is placed or running there"));
            continue;
        }
        std::string text = who;
        if (!sharing.empty()) {
            text += " shares its CPU with ";
            for (size_t i = 0; i < sharing.size(); ++i)
                text += (i ? ", " : "") + sharing[i];
        }
        if (!seen.empty()) {
            // The count covers all threads found while the names stop at THREADS_SHOWN: with five,
            // the text says 5, names three and ends in ", ...".
            text += std::string(sharing.empty() ? ":" : ";") + " " + std::to_string(seen.size())
                + " thread(s) of other programs are placed or running there: ";
            for (size_t i = 0; i < seen.size() && i < THREADS_SHOWN; ++i)
                text += (i ? ", " : "") + seen[i];
            if (seen.size() > THREADS_SHOWN)
                text += ", ...";
        }
        // An overlap between lcores decides the fix even when foreign threads are there too:
        // moving those away would still leave two lcores on one CPU.
        out.push_back(make(result::warn, "cpu_threads", text,
            sharing.empty()
                ? "move those threads to other CPUs (taskset -a -p -c LIST PID) or isolate the CPU"
                : "give every worker lcore a CPU of its own in dpdk_coremap (lcore@cpu), away from the main "
                  "lcore"));
    }

    // A pass of its own, so the governor findings follow the isolation and thread findings of all
    // workers.
    for (const auto& w : s.workers()) {
        const auto found = s.lcore_cpus.find(w.first);
        if (found == s.lcore_cpus.end())
            continue;
        // The governor is set per CPU, so an lcore on CPUs 4-5 gets two findings.
        for (unsigned cpu : found->second) {
            const std::string path =
                "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_governor";
            const std::optional<std::string> gov = f.read(path);
            const std::string who =
                "CPU " + std::to_string(cpu) + " of worker lcore " + std::to_string(w.first);
            if (!gov)
                out.push_back(make(result::pass, "cpu_governor",
                    who + " has no frequency scaling the kernel controls (no cpufreq; usual in a VM)"));
            else if (*gov == "performance")
                out.push_back(make(result::pass, "cpu_governor", who + " runs the performance governor"));
            else
                out.push_back(make(result::warn, "cpu_governor",
                    who + " runs the " + *gov
                        + " governor: the clock may drop while the worker polls an idle link, and every "
                          "burst starts slow",
                    "cpupower frequency-set -g performance (or write performance to " + path + ")"));
        }
    }
    return out;
}

// Returns two findings on each path, rt_throttling and then rt_priority; with realtime off both
// pass with the same text, so the report keeps its shape.
std::vector<check_result> check_realtime(const host_files& f, const host_facts& facts)
{
    std::vector<result> out;
    if (!facts.realtime) {
        const char* text = "the workers stay on the normal scheduler (IXO_REALTIME is off): neither RT "
                           "throttling nor the realtime priority limit applies";
        out.push_back(make(result::pass, "rt_throttling", text));
        out.push_back(make(result::pass, "rt_priority", text));
        return out;
    }
    const std::optional<std::string> runtime = f.read("/proc/sys/kernel/sched_rt_runtime_us");
    const std::optional<std::string> period  = f.read("/proc/sys/kernel/sched_rt_period_us");
    // The 0 for an unread runtime never reaches the comparison, because !runtime is tested first.
    // An unread period is taken as 1000000 microseconds, the kernel's default of one second.
    const long long rt                       = runtime ? std::atoll(runtime->c_str()) : 0;
    const long long per                      = period ? std::atoll(period->c_str()) : 1000000;
    const std::string fix =
        "echo -1 > /proc/sys/kernel/sched_rt_runtime_us as root (kernel.sched_rt_runtime_us = -1 in "
        "/etc/sysctl.d/ to keep it), with the worker CPUs isolated so that nothing else needs them";
    // A runtime of -1 means no limit, and one as long as the period leaves no gap. With 950000 of
    // 1000000 the workers are held off for (1000000 - 950000) / 1000 = 50 ms of every 1000 ms.
    if (!runtime)
        out.push_back(make(result::warn, "rt_throttling",
            "/proc/sys/kernel/sched_rt_runtime_us cannot be read: whether the SCHED_FIFO workers are "
            "throttled is unknown",
            fix));
    else if (rt < 0 || rt >= per)
        out.push_back(make(result::pass, "rt_throttling",
            "realtime threads are not throttled (sched_rt_runtime_us " + *runtime + ", period "
                + std::to_string(per) + ")"));
    else
        out.push_back(make(result::warn, "rt_throttling",
            "the SCHED_FIFO workers busy-poll and are held off for " + std::to_string((per - rt) / 1000)
                + " ms of every " + std::to_string(per / 1000) + " ms (sched_rt_runtime_us " + *runtime
                + "): frames that arrive then wait in the ring, or are dropped",
            fix));

    // The limit is held against what ixo::realtime_priority returns for WORKER_PRIORITY, and the
    // same number goes into the texts and the advice.
    const int prio         = ixo::realtime_priority(ixo::transport::dpdk_io_service::WORKER_PRIORITY);
    const std::string need = "the workers' SCHED_FIFO priority " + std::to_string(prio);
    // Privilege is tested first because it lifts RLIMIT_RTPRIO altogether. An empty limit means
    // unlimited and passes in the second branch, so the last one has a value to print. A limit
    // equal to the priority is enough.
    if (facts.may_set_any_priority)
        out.push_back(make(
            result::pass, "rt_priority", "running as root or with CAP_SYS_NICE: " + need + " is allowed"));
    else if (!facts.rtprio_limit || *facts.rtprio_limit >= static_cast<uint64_t>(prio))
        out.push_back(make(result::pass, "rt_priority",
            "RLIMIT_RTPRIO "
                + (facts.rtprio_limit ? std::to_string(*facts.rtprio_limit) : std::string("unlimited"))
                + " allows " + need));
    else
        out.push_back(make(result::warn, "rt_priority",
            "RLIMIT_RTPRIO is " + std::to_string(*facts.rtprio_limit) + ", below " + need
                + ": the workers stay on the normal scheduler and other threads preempt them",
            "run as root, grant CAP_SYS_NICE (setcap cap_sys_nice+ep PROGRAM), or raise rtprio to "
                + std::to_string(prio) + " for the user in /etc/security/limits.conf"));
    return out;
}

}} // namespace ixo::linktest
