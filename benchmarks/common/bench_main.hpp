// What the programs of the rig benchmarks (bench_tap, bench_wire) share:
// their command line (MODE, then --key value pairs) and exit statuses, and
// the round that runs their phases as child processes between cross-core
// round trips.
#pragma once

#include "common/bench_round.hpp"
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ixo { namespace bench {

// The rig's worker lcore (dpdk_lcore=1 of the benchmark's port).
constexpr unsigned RIG_WORKER_LCORE = 1;

// A round on the rig's lcores ("dpdk_coremap" of its preference file) and
// `threads` leased CPUs for the user thread and its helpers.
bench_round make_rig_round(unsigned threads);

// Runs each phase in turn as a child of round with args_of(phase), handing
// its results to after (may be empty). Measures the round trip before,
// between and after the phases and prints "rtt_<phase>_ns", the larger of
// the two around each phase.
// A phase named "base" runs base_program (another build of this program,
// results prefixed "base_") with args_of("base").
void run_phases(bench_round& round,
    const std::vector<std::string>& phases,
    const std::function<std::vector<std::string>(const std::string&)>& args_of,
    const std::function<void(const std::string&, const results&)>& after = {},
    const std::string& base_program                                      = "");

struct bench_cli
{
    const char* name;  // "bench_tap"
    const char* usage; // what follows the name in the usage line
    // Takes one --key value pair; false for one it does not know.
    std::function<bool(const std::string& key, const std::string& value)> option;
    // After the options: what is wrong with them, or empty.
    std::function<std::string()> check;
    // The modes and what each runs (its exit status).
    std::map<std::string, std::function<int()>> modes;
};

// The program's main: 2 for a usage error (named on stderr), 1 when the mode
// raised, else the mode's status.
int bench_main(int argc, char** argv, const bench_cli& cli);

}} // namespace ixo::bench
