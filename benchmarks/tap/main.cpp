// bench_tap MODE [--seconds S] [--latency-count N] [--senders N] [--paced-rate FPS]
//   transport: send client -> tap -> kernel socket; kernel sendmmsg -> tap
//              -> receive client (flooded by N senders; with --paced-rate
//              also one sender at that rate, counting loss); delivery
//              latency worker -> client.
//   raw:       the same transfers as bare rte_eth_*_burst loops, and a bare
//              mutex/condition-variable hand-off lcore -> main thread.
//   veth:      the same transfer between two kernel sockets over a veth pair.
// Run inside the test rig (tests/rig/ixo-rig --ports 1 -- bench_tap MODE).
#include "tap/tap_bench.hpp"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    using namespace ixo::bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_tap transport|raw|veth [--seconds S] [--latency-count N] [--senders N] [--paced-rate FPS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    run_options opt;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--seconds")
            opt.seconds = std::atof(argv[i + 1]);
        else if (key == "--paced-rate")
            opt.paced_fps = std::atof(argv[i + 1]);
        else if (key == "--senders")
            opt.senders = static_cast<unsigned>(std::atol(argv[i + 1]));
        else if (key == "--latency-count")
            opt.latency_count = static_cast<size_t>(std::atol(argv[i + 1]));
        else {
            std::fprintf(stderr, "bench_tap: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (opt.seconds <= 0 || opt.latency_count == 0 || opt.senders == 0) {
        std::fprintf(stderr, "bench_tap: --seconds, --latency-count and --senders must be positive\n");
        return 2;
    }
    try {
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
