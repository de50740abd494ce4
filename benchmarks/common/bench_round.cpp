/*
 * Measures cross-core latency and runs benchmark phases as child processes. make finds the
 * worker's CPU and leases the others; round_trip then bounces a counter between the first leased
 * CPU and the worker's, and phase starts a program on the leased CPUs and collects what it prints.
 * Parent and child talk through text lines of the form "RESULT name value", which
 * print_result_line writes and phase parses.
 */
#include "common/bench_round.hpp"
#include "common/sample_stats.hpp"
#include <rte_cycles.h>
#include <rte_pause.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ixo { namespace bench {

namespace {

// Round trips per measurement, and the first ones left out (caches, the
// other thread still starting).
constexpr unsigned RTT_COUNT  = 20000;
constexpr unsigned RTT_WARMUP = 1000;
// How long a phase's CPUs may be waited for by the lease.
constexpr auto LEASE_TIMEOUT = std::chrono::seconds(60);

// One side's line: the two never share a cache line.
struct alignas(64) line
{
    std::atomic<uint64_t> value{0};
};

} // namespace

void print_result_line(const std::string& name, double value)
{
    // Six significant digits: 123456.789 goes out as 123457. The flush matters when stdout is a
    // pipe, where stdio would otherwise hold the line back.
    std::printf("RESULT %s %.6g\n", name.c_str(), value);
    std::fflush(stdout);
}

// Returns the median in nanoseconds. One thread stores 1, 2, 3 and so on in ping and spins until
// pong shows the same number; the other copies each new value across.
double measure_round_trip(int cpu_a, int cpu_b, unsigned count)
{
    line ping, pong;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        pin_thread(cpu_b);
        // The asking side counts from 1, so 0 never passes for a request.
        uint64_t seen = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t v = ping.value.load(std::memory_order_acquire);
            if (v != seen) {
                seen = v;
                pong.value.store(v, std::memory_order_release);
            } else {
                rte_pause();
            }
        }
    });
    std::vector<double> cycles;
    // Room for each kept sample up front, so that the loop does not reallocate between round
    // trips.
    cycles.reserve(count);
    double ns_per_cycle = 0;
    std::thread ask([&] {
        pin_thread(cpu_a);
        // Wall clock and TSC are read around the whole loop to get the length of a cycle: 3000000
        // cycles in 1000000 ns make 0.333 ns each, and a median of 300 cycles becomes 100 ns.
        const auto wall0    = std::chrono::steady_clock::now();
        const uint64_t tsc0 = rte_rdtsc();
        for (uint64_t i = 1; i <= count + RTT_WARMUP; ++i) {
            const uint64_t t0 = rte_rdtsc();
            ping.value.store(i, std::memory_order_release);
            while (pong.value.load(std::memory_order_acquire) != i)
                rte_pause();
            if (i > RTT_WARMUP)
                cycles.push_back(static_cast<double>(rte_rdtsc() - t0));
        }
        const double wall_ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0).count();
        const uint64_t tsc = rte_rdtsc() - tsc0;
        ns_per_cycle       = tsc == 0 ? 0 : wall_ns / static_cast<double>(tsc);
    });
    // The echo thread has to outlive the asking one, which would otherwise spin forever on an
    // answer. The join also makes cycles and ns_per_cycle safe to read here.
    ask.join();
    stop = true;
    echo.join();
    return compute_percentiles(cycles).p50 * ns_per_cycle;
}

bench_round bench_round::make(unsigned threads, const std::string& coremap, unsigned worker_lcore)
{
    bench_round r;
    // Looked up before the lease, so a map without the worker lcore fails at once instead of after
    // a wait.
    r._worker_cpu = coremap_cpu(coremap, worker_lcore);
    if (r._worker_cpu < 0)
        throw std::runtime_error(
            "lcore " + std::to_string(worker_lcore) + " is not in the lcore map \"" + coremap + "\"");
    r._lease = cpu_lease::make(threads, coremap_cpus(coremap), LEASE_TIMEOUT);
    print_result_line("cpus_leased", r._lease.leased());
    print_result_line("user_cpu", r._lease.cpu(0));
    print_result_line("worker_cpu", r._worker_cpu);
    return r;
}

double bench_round::round_trip(const std::string& label)
{
    const double ns = measure_round_trip(_lease.cpu(0), _worker_cpu, RTT_COUNT);
    print_result_line("rtt_" + label + "_ns", ns);
    return ns;
}

results bench_round::phase(
    std::vector<std::string> args, const std::string& program, const std::string& result_prefix) const
{
    char self[4096];
    if (program.empty()) {
        // readlink does not terminate the text, hence the byte kept back for the NUL.
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0)
            throw std::runtime_error("cannot find this program (/proc/self/exe)");
        self[n] = '\0';
    } else {
        if (program.size() >= sizeof(self))
            throw std::runtime_error("program path too long: " + program);
        std::strcpy(self, program.c_str());
    }
    // The caller's first argument moves to args[1], which the error message at the end uses as the
    // phase's name.
    args.insert(args.begin(), self);
    args.push_back("--cpus");
    args.push_back(cpu_list_text(_lease.cpus()));
    // These pointers lead into the strings of args, which must not change from here until execv.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // fork copies unwritten stdio text into the child, so none is left pending.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The phase dies with the round, however the round ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(self, argv.data());
        // Reached only when execv fails; the parent then sees exit status 127 and throws.
        std::fprintf(stderr, "exec %s: %s\n", self, std::strerror(errno));
        std::_Exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, reading ends once the child and whatever inherited its
    // stdout have closed theirs.
    results got;
    FILE* in    = ::fdopen(out[0], "r");
    char* buf   = nullptr;
    size_t size = 0;
    while (in != nullptr && ::getline(&buf, &size, in) > 0) {
        std::istringstream line(buf);
        std::string tag, name;
        double value = 0;
        // With the prefix "base_", "RESULT x 5" is printed as "RESULT base_x 5" but stored under
        // plain x, so callers look up the same names for either program. A repeated name keeps its
        // last value; other lines pass through unchanged.
        if (line >> tag >> name >> value && tag == "RESULT") {
            got[name] = value;
            if (!result_prefix.empty()) {
                print_result_line(result_prefix + name, value);
                continue;
            }
        }
        std::fputs(buf, stdout);
        std::fflush(stdout);
    }
    std::free(buf);
    // fclose also closes out[0], so the descriptor is closed directly only when fdopen failed.
    if (in != nullptr)
        std::fclose(in);
    else
        ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The number shown is the raw wait status: on Linux, exit code 2 appears as 512 and a kill by
    // signal 9 as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("phase \"" + args[1] + "\" failed (status " + std::to_string(status) + ")");
    return got;
}

}} // namespace ixo::bench
