/*
 * Hands out CPUs by locking one file per CPU, pins threads, and converts between CPU lists, lcore
 * maps and vectors of numbers. cpu_lease::make picks candidates, locks them through try_lock and
 * keeps the open descriptors in _fds beside the CPU numbers in _cpus. The locks last as long as
 * those descriptors stay open, so a lease must outlive the threads that rely on it. Making a lease
 * pins nothing: a thread has to call pin_thread on itself.
 */
#include "cpu_pin.hpp"
#include "allowed_cpus.hpp"
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <thread>

namespace ixo { namespace bench {

namespace {

// The rig's lease folder (tests/rig/ixo_rig.py).
constexpr const char* LEASE_DIR = "/run/ixo-rig";

// The lock file of cpu, locked, or -1 when someone holds it.
int try_lock(int cpu)
{
    const std::string path = std::string(LEASE_DIR) + "/cpu" + std::to_string(cpu) + ".lock";
    // O_CLOEXEC keeps a program started with exec from inheriting the descriptor, which would hold
    // the lock after the lease is gone.
    const int fd           = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // LOCK_NB returns at once when the file is locked, so make can go on to the next candidate.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

cpu_lease cpu_lease::make(unsigned count,
    const std::vector<int>& taken,
    std::chrono::seconds timeout,
    const std::vector<int>& among)
{
    cpu_lease lease;
    const std::vector<int> allowed = among.empty() ? test::allowed_cpus() : among;
    if (allowed.empty())
        throw std::runtime_error("no CPU allowed to this process");
    const int shared = allowed.front();
    std::vector<int> candidates;
    for (size_t i = 1; i < allowed.size(); ++i) {
        if (std::find(taken.begin(), taken.end(), allowed[i]) == taken.end())
            candidates.push_back(allowed[i]);
    }
    // With allowed {0, 2, 3, 5} and taken {3} the candidates are {2, 5}. A count of 3 then gives
    // want 2, and the result is {2, 5, 0} with leased() at 2.
    const size_t want = std::min<size_t>(count, candidates.size());
    if (want > 0) {
        ::mkdir(LEASE_DIR, 0755);
        std::mt19937 rng(static_cast<unsigned>(::getpid()));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::shuffle(candidates.begin(), candidates.end(), rng); // spread over the CPUs
            for (int cpu : candidates) {
                const int fd = try_lock(cpu);
                if (fd < 0)
                    continue;
                lease._fds.push_back(fd);
                lease._cpus.push_back(cpu);
                if (lease._cpus.size() == want)
                    break;
            }
            if (lease._cpus.size() == want)
                break;
            // Gives a partial set back before sleeping. This also empties _cpus, so the next round
            // counts from zero.
            lease._release();
            // Checked after an attempt, so even a zero timeout gets one full try.
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("no " + std::to_string(want) + " free CPU leases in " + LEASE_DIR
                    + " within " + std::to_string(timeout.count()) + " s");
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 200));
        }
        std::sort(lease._cpus.begin(), lease._cpus.end());
    }
    // Added after the sort and without a descriptor, so the shared CPU comes last and leased()
    // does not count it.
    if (want < count)
        lease._cpus.push_back(shared);
    return lease;
}

cpu_lease::~cpu_lease()
{
    _release();
}

cpu_lease::cpu_lease(cpu_lease&& other) noexcept : _cpus(std::move(other._cpus)), _fds(std::move(other._fds))
{
    // The source must keep no descriptors, or its destructor would close files this lease now
    // owns.
    other._cpus.clear();
    other._fds.clear();
}

cpu_lease& cpu_lease::operator=(cpu_lease&& other) noexcept
{
    if (this != &other) {
        // Closes the old descriptors before _fds is overwritten; otherwise their CPUs would stay
        // locked until the process ends.
        _release();
        _cpus = std::move(other._cpus);
        _fds  = std::move(other._fds);
        other._cpus.clear();
        other._fds.clear();
    }
    return *this;
}

void cpu_lease::_release()
{
    for (int fd : _fds)
        ::close(fd); // closing drops the flock
    _fds.clear();
    _cpus.clear();
}

void pin_thread(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

std::vector<int> parse_cpu_list(const std::string& text)
{
    std::vector<int> cpus;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t used = 0;
        int cpu     = -1;
        try {
            // stoi stops at the first character that is no digit and reports how many it used:
            // "3,7" gives 3 with used 1, then the comma is stepped over and "7" is read.
            cpu = std::stoi(text.substr(pos), &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // The upper bound keeps the number within what a cpu_set_t can hold, which pin_thread
        // needs.
        if (used == 0 || cpu < 0 || cpu >= CPU_SETSIZE)
            throw std::runtime_error("not a CPU list: " + text);
        cpus.push_back(cpu);
        pos += used;
        if (pos < text.size()) {
            if (text[pos] != ',')
                throw std::runtime_error("not a CPU list: " + text);
            ++pos;
        }
    }
    if (cpus.empty())
        throw std::runtime_error("empty CPU list");
    return cpus;
}

std::string cpu_list_text(const std::vector<int>& cpus)
{
    std::string text;
    for (int cpu : cpus)
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    return text;
}

namespace {

// Calls f(lcore, cpu) for each "L@C" entry of an lcore map.
template <typename F>
void each_mapping(const std::string& coremap, F f)
{
    size_t pos = 0;
    while (pos < coremap.size()) {
        // find gives npos for the last entry; min turns that into the end of the text.
        const size_t end       = std::min(coremap.find(',', pos), coremap.size());
        const std::string item = coremap.substr(pos, end - pos);
        const size_t at        = item.find('@');
        if (at != std::string::npos) {
            try {
                f(std::stoi(item.substr(0, at)), std::stoi(item.substr(at + 1)));
            } catch (const std::exception&) {
            }
        }
        pos = end + 1;
    }
}

} // namespace

std::vector<int> coremap_cpus(const std::string& coremap)
{
    std::vector<int> cpus;
    each_mapping(coremap, [&](int, int cpu) { cpus.push_back(cpu); });
    return cpus;
}

int coremap_cpu(const std::string& coremap, unsigned lcore)
{
    int found = -1;
    each_mapping(coremap, [&](int l, int cpu) {
        // The scan does not stop at a match, so the last entry wins when an lcore is named twice.
        if (l == static_cast<int>(lcore))
            found = cpu;
    });
    return found;
}

}} // namespace ixo::bench
