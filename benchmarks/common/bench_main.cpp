/*
 * Drives a benchmark program: bench_main feeds the command line to the program's callbacks, then
 * starts the chosen mode. A mode can build a round with make_rig_round and pass it to run_phases,
 * which alternates round-trip measurements with child runs, so that a phase's results can be read
 * beside the cross-core latency around it.
 */
#include "common/bench_main.hpp"
#include "utils/prefs.hpp"
#include <ixo/device_addr.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>

namespace ixo { namespace bench {

bench_round make_rig_round(unsigned threads)
{
    const std::string coremap =
        ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1")).cast<std::string>("dpdk_coremap", "");
    return bench_round::make(threads, coremap, RIG_WORKER_LCORE);
}

void run_phases(bench_round& round,
    const std::vector<std::string>& phases,
    const std::function<std::vector<std::string>(const std::string&)>& args_of,
    const std::function<void(const std::string&, const results&)>& after,
    const std::string& base_program)
{
    // Holds one entry more than phases: rtt[i] is taken before phase i and rtt[i + 1] after it.
    // With two phases there are three, and the middle one counts for both.
    std::vector<double> rtt{round.round_trip("start")};
    for (const std::string& phase : phases) {
        const results got = phase == "base" ? round.phase(args_of("base"), base_program, "base_")
                                            : round.phase(args_of(phase));
        if (after)
            after(phase, got);
        rtt.push_back(round.round_trip("after_" + phase));
    }
    // A phase's round trip: the larger of the two measured around it.
    for (size_t i = 0; i < phases.size(); ++i)
        print_result_line("rtt_" + phases[i] + "_ns", std::max(rtt[i], rtt[i + 1]));
}

int bench_main(int argc, char** argv, const bench_cli& cli)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s %s\n", cli.name, cli.usage);
        return 2;
    }
    const std::string mode = argv[1];
    // The handler also covers option and check, so a callback that throws on a malformed value
    // gives status 1, not 2.
    try {
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string key = argv[i], value = argv[i + 1];
            if (!cli.option(key, value)) {
                std::fprintf(stderr, "%s: unknown option %s %s\n", cli.name, key.c_str(), value.c_str());
                return 2;
            }
        }
        const std::string wrong = cli.check();
        if (!wrong.empty()) {
            std::fprintf(stderr, "%s: %s\n", cli.name, wrong.c_str());
            return 2;
        }
        // An unknown mode falls through to the message at the end, after the options have passed.
        const auto it = cli.modes.find(mode);
        if (it != cli.modes.end())
            return it->second();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s %s: %s\n", cli.name, mode.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "%s: unknown mode %s\n", cli.name, mode.c_str());
    return 2;
}

}} // namespace ixo::bench
