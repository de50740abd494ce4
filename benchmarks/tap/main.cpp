// bench_tap MODE [--seconds S] [--latency-count N] [--senders N] [--paced-rate FPS]
//                [--order raw|transport] [--cpus LIST]
//   round:     leases CPUs for the user thread and the kernel's senders, runs
//              the raw and the transport phases (in --order) on them and the
//              rig's worker lcore, and measures the cross-core round trip
//              between the user CPU and the worker's before, between and
//              after them. The transport's paced receive run offers 0.95 of
//              the raw receive rate of this round when the raw phase ran
//              first, else --paced-rate.
//   transport: send client -> tap -> kernel socket; kernel sendmmsg -> tap
//              -> receive client (flooded by N senders; with --paced-rate
//              also one sender at that rate, counting loss); delivery
//              latency worker -> client.
//   raw:       the same transfers as bare rte_eth_*_burst loops, and a bare
//              mutex/condition-variable hand-off lcore -> user thread.
//   veth:      the same transfer between two kernel sockets over a veth pair
//              (UDP_SEGMENT/UDP_GRO, and plain), on two CPUs of its own.
// Run inside the test rig (tests/rig/ixo-rig --ports 1 -- bench_tap MODE).
#include "common/bench_round.hpp"
#include "tap/tap_bench.hpp"
#include "utils/prefs.hpp"
#include <ixo/device_addr.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace ixo::bench;

// The rig's worker lcore (dpdk_lcore=1 of port 0).
constexpr unsigned WORKER_LCORE = 1;
// The paced receive run offers this share of the raw loop's receive rate.
constexpr double PACED_SHARE = 0.95;

int run_round(const run_options& opt, const std::string& order)
{
    const std::string coremap =
        ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1")).cast<std::string>("dpdk_coremap", "");
    // The user thread and each kernel sender on a CPU of its own.
    bench_round round = bench_round::make(1 + opt.senders, coremap, WORKER_LCORE);
    const std::vector<std::string> phases = order == "transport" ? std::vector<std::string>{"transport", "raw"}
                                                                  : std::vector<std::string>{"raw", "transport"};
    double paced = opt.paced_fps;
    std::vector<double> rtt{round.round_trip("start")};
    for (const std::string& phase : phases) {
        std::vector<std::string> args{phase, "--seconds", std::to_string(opt.seconds), "--latency-count",
            std::to_string(opt.latency_count), "--senders", std::to_string(opt.senders)};
        if (phase == "transport") {
            print_result_line("paced_rate_fps", paced);
            args.push_back("--paced-rate");
            args.push_back(std::to_string(paced));
        }
        const results got = round.phase(args);
        if (phase == "raw" && got.count("raw_recv_fps"))
            paced = PACED_SHARE * got.at("raw_recv_fps");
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
        std::fprintf(stderr, "usage: bench_tap round|transport|raw|veth [--seconds S] [--latency-count N] "
                             "[--senders N] [--paced-rate FPS] [--order raw|transport] [--cpus LIST]\n");
        return 2;
    }
    const std::string mode = argv[1];
    run_options opt;
    std::string order = "raw";
    try {
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string key = argv[i], value = argv[i + 1];
            if (key == "--seconds")
                opt.seconds = std::atof(value.c_str());
            else if (key == "--paced-rate")
                opt.paced_fps = std::atof(value.c_str());
            else if (key == "--senders")
                opt.senders = static_cast<unsigned>(std::atol(value.c_str()));
            else if (key == "--latency-count")
                opt.latency_count = static_cast<size_t>(std::atol(value.c_str()));
            else if (key == "--order" && (value == "raw" || value == "transport"))
                order = value;
            else if (key == "--cpus")
                opt.cpus = parse_cpu_list(value);
            else {
                std::fprintf(stderr, "bench_tap: unknown option %s %s\n", key.c_str(), value.c_str());
                return 2;
            }
        }
        if (opt.seconds <= 0 || opt.latency_count == 0 || opt.senders == 0 || opt.paced_fps < 0) {
            std::fprintf(stderr,
                "bench_tap: --seconds, --latency-count and --senders must be positive, --paced-rate not negative\n");
            return 2;
        }
        if (mode == "round")
            return run_round(opt, order);
        if (mode == "transport")
            return run_transport(opt);
        if (mode == "raw")
            return run_raw(opt);
        if (mode == "veth")
            return run_veth(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tap %s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "bench_tap: unknown mode %s\n", mode.c_str());
    return 2;
}
