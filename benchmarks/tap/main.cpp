// bench_tap MODE [--seconds S] [--latency-count N] [--senders N] [--paced-rate FPS]
//                [--order raw|transport] [--cpus LIST] [--payload BYTES] [--prefix P]
//                [--send-only 0|1] [--send-warmup 0|1]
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
//   raw:       the same transfers as bare rte_eth_*_burst loops (send: with
//              as many written frames waiting for the port as a send client
//              holds, and bare, its buffers always in the cache), and a bare
//              mutex/condition-variable hand-off lcore -> user thread.
//   veth:      the same transfer between two kernel sockets over a veth pair
//              (UDP_SEGMENT/UDP_GRO, and plain), on two CPUs of its own; at
//              MTU 9000 when --payload is above 1472.
//   transport_round: the transport phase alone on leased CPUs, with the
//              round trip between the user's and the worker's CPU around
//              it: for a rig whose port 0 is an af_packet veth port
//              (--port-kind veth), where no raw loop runs beside it.
//   afp_alternating: on leased CPUs, with the round trip between the
//              user's and the worker's CPU around it, one process that sets
//              up both the transport on an af_packet veth port (--port-kind
//              veth) and plain kernel sockets over a veth pair at the same
//              MTU, and drives them in alternating 100 ms slices: send (one
//              sender each), then receive (the same --senders kernel
//              senders feeding either in turn), --seconds of each side in
//              each, each side's busiest thread on the worker's CPU in its
//              own slices (results afp_alt_*, veth<payload>_alt_*).
//   afp_alternating_phase: that process itself (afp_alternating runs it).
// --payload sets the datagram size of transport, veth and afp_alternating
// (default 1458, the tap's largest; 8000 on af_packet veth ports); --prefix
// starts their result names (default: none for transport and
// afp_alternating, "veth_" for veth), so that runs at 8000 bytes sit beside
// them.
// --send-only 1: transport and veth run only their one-sender send run,
// afp_alternating only its send slices.
// --send-warmup 1: the transport's send run starts with the kernel veth
// sender's warm-up (transport_round passes it).
// Run inside the test rig (tests/rig/ixo-rig --ports 1 -- bench_tap MODE).
#include "common/bench_main.hpp"
#include "tap/tap_bench.hpp"
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace ixo::bench;

// The paced receive run offers this share of the raw loop's receive rate.
constexpr double PACED_SHARE = 0.95;
// Payload bounds: room for the sequence number and a time stamp; the
// largest UDP payload at MTU 9000.
constexpr size_t MIN_PAYLOAD = 16;
constexpr size_t MAX_PAYLOAD = JUMBO_MTU - 28;

int run_round(const run_options& opt, const std::string& order)
{
    // The user thread and each kernel sender on a CPU of its own.
    bench_round round                     = make_rig_round(1 + opt.senders);
    const std::vector<std::string> phases = order == "transport"
        ? std::vector<std::string>{"transport", "raw"}
        : std::vector<std::string>{"raw", "transport"};
    double paced                          = opt.paced_fps;
    auto args_of                          = [&](const std::string& phase) {
        std::vector<std::string> args{phase, "--seconds", std::to_string(opt.seconds), "--latency-count",
            std::to_string(opt.latency_count), "--senders", std::to_string(opt.senders)};
        if (phase == "transport") {
            print_result_line("paced_rate_fps", paced);
            args.push_back("--paced-rate");
            args.push_back(std::to_string(paced));
        }
        return args;
    };
    run_phases(round, phases, args_of, [&](const std::string& phase, const results& got) {
        if (phase == "raw" && got.count("raw_recv_fps"))
            paced = PACED_SHARE * got.at("raw_recv_fps");
    });
    return 0;
}

int run_transport_round(const run_options& opt)
{
    bench_round round   = make_rig_round(1 + opt.senders);
    const double before = round.round_trip(opt.prefix + "start");
    round.phase({"transport", "--seconds", std::to_string(opt.seconds), "--latency-count",
        std::to_string(opt.latency_count), "--senders", std::to_string(opt.senders), "--payload",
        std::to_string(opt.payload), "--prefix", opt.prefix, "--send-only", opt.send_only ? "1" : "0",
        "--send-warmup", "1"});
    const double after = round.round_trip(opt.prefix + "after");
    print_result_line("rtt_" + opt.prefix + "ns", std::max(before, after));
    return 0;
}

int run_afp_alternating_round(const run_options& opt)
{
    bench_round round       = make_rig_round(1 + opt.senders);
    const std::string label = opt.prefix + "afp_alt";
    const double before     = round.round_trip(label + "_start");
    round.phase({"afp_alternating_phase", "--seconds", std::to_string(opt.seconds), "--senders",
        std::to_string(opt.senders), "--payload", std::to_string(opt.payload), "--prefix", opt.prefix,
        "--send-only", opt.send_only ? "1" : "0"});
    const double after = round.round_trip(label + "_after");
    print_result_line("rtt_" + label + "_ns", std::max(before, after));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    run_options opt;
    std::string order = "raw";
    bool prefix_given = false;
    bench_cli cli;
    cli.name   = "bench_tap";
    cli.usage  = "round|transport|transport_round|raw|veth|afp_alternating|afp_alternating_phase "
                 "[--seconds S] [--latency-count N] "
                 "[--senders N] [--paced-rate FPS] [--order raw|transport] [--cpus LIST] "
                 "[--payload BYTES] [--prefix P] [--send-only 0|1] [--send-warmup 0|1]";
    cli.option = [&](const std::string& key, const std::string& value) {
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
        else if (key == "--send-only" && (value == "0" || value == "1"))
            opt.send_only = value == "1";
        else if (key == "--send-warmup" && (value == "0" || value == "1"))
            opt.send_warmup = value == "1";
        else if (key == "--payload")
            opt.payload = static_cast<size_t>(std::atol(value.c_str()));
        else if (key == "--prefix") {
            opt.prefix   = value;
            prefix_given = true;
        } else
            return false;
        return true;
    };
    cli.check = [&]() -> std::string {
        if (opt.seconds <= 0 || opt.latency_count == 0 || opt.senders == 0 || opt.paced_fps < 0)
            return "--seconds, --latency-count and --senders must be positive, --paced-rate not negative";
        // The sequence number and the latency stamp ride in the payload;
        // above MAX_PAYLOAD no UDP datagram fits a 9000-byte MTU.
        if (opt.payload < MIN_PAYLOAD || opt.payload > MAX_PAYLOAD)
            return "--payload must be from " + std::to_string(MIN_PAYLOAD) + " to "
                + std::to_string(MAX_PAYLOAD) + " bytes";
        return "";
    };
    cli.modes = {
        {"round", [&] { return run_round(opt, order); }},
        {"transport", [&] { return run_transport(opt); }},
        {"raw", [&] { return run_raw(opt); }},
        {"veth",
            [&] {
                if (!prefix_given)
                    opt.prefix = "veth_";
                return run_veth(opt);
            }},
        {"transport_round", [&] { return run_transport_round(opt); }},
        {"afp_alternating", [&] { return run_afp_alternating_round(opt); }},
        {"afp_alternating_phase", [&] { return run_afp_alternating(opt); }},
    };
    return bench_main(argc, argv, cli);
}
