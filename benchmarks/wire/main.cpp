// bench_wire round|transport|reference [--seconds S] [--only send|recv]
//           [--paced-rate FPS] [--order transport|reference] [--cpus LIST]
// Throughput over the virtual wire (wire_bench.hpp).
//   round:     leases a CPU for the user thread, runs the transport and the
//              reference (in --order) as child phases on it and the rig's
//              worker lcore, and measures the cross-core round trip between
//              the two CPUs before, between and after them.
//   transport: the transport's clients (a phase; --cpus from the round).
//   reference: the same work as two threads with bulk ring operations, and
//              one-core burst loops (a phase).
// --only runs one direction (for profiling).
#include "common/bench_round.hpp"
#include "utils/prefs.hpp"
#include "wire/wire_bench.hpp"
#include <ixo/device_addr.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace ixo::bench;

// The rig's worker lcore (dpdk_lcore=1 of the wire's port).
constexpr unsigned WORKER_LCORE = 1;

int run_round(const std::string& order, const std::vector<std::string>& passed)
{
    const std::string coremap =
        ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1")).cast<std::string>("dpdk_coremap", "");
    bench_round round = bench_round::make(1, coremap, WORKER_LCORE);
    const std::vector<std::string> phases =
        order == "reference" ? std::vector<std::string>{"reference", "transport"}
                             : std::vector<std::string>{"transport", "reference"};
    std::vector<double> rtt{round.round_trip("start")};
    for (const std::string& phase : phases) {
        std::vector<std::string> args{phase};
        args.insert(args.end(), passed.begin(), passed.end());
        round.phase(args);
        rtt.push_back(round.round_trip("after_" + phase));
    }
    // A phase's round trip: the larger of the two measured around it.
    for (size_t i = 0; i < phases.size(); ++i)
        print_result_line("rtt_" + phases[i] + "_ns", std::max(rtt[i], rtt[i + 1]));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
            "usage: bench_wire round|transport|reference [--seconds S] [--only send|recv] "
            "[--paced-rate FPS] [--order transport|reference] [--cpus LIST]\n");
        return 2;
    }
    const std::string mode = argv[1];
    wire_options opt;
    std::string order = "transport";
    std::vector<std::string> passed; // what a round hands on to its phases
    try {
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string key = argv[i], value = argv[i + 1];
            if (key == "--seconds") {
                opt.seconds = std::atof(value.c_str());
            } else if (key == "--only" && (value == "send" || value == "recv")) {
                opt.send = value == "send";
                opt.recv = value == "recv";
            } else if (key == "--paced-rate") {
                opt.paced_fps = std::atof(value.c_str());
            } else if (key == "--order" && (value == "transport" || value == "reference")) {
                order = value;
                continue;
            } else if (key == "--cpus") {
                opt.cpus = parse_cpu_list(value);
                continue;
            } else {
                std::fprintf(stderr, "bench_wire: unknown option %s %s\n", key.c_str(), value.c_str());
                return 2;
            }
            passed.push_back(key);
            passed.push_back(value);
        }
        if (opt.seconds <= 0 || opt.paced_fps <= 0) {
            std::fprintf(stderr, "bench_wire: --seconds and --paced-rate must be positive\n");
            return 2;
        }
        if (mode == "round")
            return run_round(order, passed);
        if (mode == "transport")
            return run_wire_transport(opt);
        if (mode == "reference")
            return run_wire_reference(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_wire %s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "bench_wire: unknown mode %s\n", mode.c_str());
    return 2;
}
