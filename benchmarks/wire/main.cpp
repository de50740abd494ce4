// bench_wire round|transport|reference [--seconds S] [--only send|recv]
//           [--paced-rate FPS] [--order transport|reference] [--cpus LIST]
//           [--calls burst|frame] [--flows LIST] [--base PROGRAM]
//           [--base-calls burst|frame] [--copy 0|1] [--ports N]
// Throughput over the virtual wire (wire_bench.hpp).
//   round:     leases a CPU for the user thread, runs the transport and the
//              reference (in --order) as child phases on it and the rig's
//              worker lcore, and measures the cross-core round trip between
//              the two CPUs before, between and after them.
//   transport: the transport's clients (a phase; --cpus from the round).
//   reference: the same work as two threads with bulk ring operations, and
//              one-core burst loops (a phase).
//   workers:   a send client per port of the rig (--ports N of them),
//              each port with its worker and its user on a CPU of its own.
// --only runs one direction (for profiling). --calls: the user's burst calls
// (default) or one frame per call. --flows 4,16,64: extra transport runs with
// that many flows ("wire_send_f4", ...). --copy 1 (default) adds runs in
// which the user copies every payload byte, and one core's memcpy rate. --base: another build's bench_wire,
// run in each round as the phase "base" (results "base_..."), for a
// before/after pair in alternating order; --base-calls gives it its own
// --calls (the same program as base then compares the two kinds of call).
#include "common/bench_main.hpp"
#include "wire/wire_bench.hpp"
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace ixo::bench;

int run_round(const std::string& order,
    const std::vector<std::string>& passed,
    const std::string& base,
    const std::string& base_calls)
{
    // The user thread's CPU, and a second one for runs with two users.
    bench_round round               = make_rig_round(2);
    std::vector<std::string> phases = order == "reference"
        ? std::vector<std::string>{"reference", "transport"}
        : std::vector<std::string>{"transport", "reference"};
    // The other build beside this one: after the reference in one order,
    // before the transport in the other, so the two alternate.
    if (!base.empty())
        phases.insert(order == "reference" ? phases.end() : phases.begin(), "base");
    run_phases(
        round, phases,
        [&](const std::string& phase) {
            std::vector<std::string> args{phase == "base" ? "transport" : phase};
            args.insert(args.end(), passed.begin(), passed.end());
            if (phase == "base" && !base_calls.empty()) {
                args.push_back("--calls");
                args.push_back(base_calls);
            }
            return args;
        },
        {}, base);
    return 0;
}

// The rig's ports, each with its worker; one leased CPU per port for its
// user, the phase run on them.
int run_workers_round(unsigned ports, const std::vector<std::string>& passed)
{
    bench_round round = make_rig_round(ports);
    run_phases(round, {"workers_phase"}, [&](const std::string& phase) {
        std::vector<std::string> args{phase};
        args.insert(args.end(), passed.begin(), passed.end());
        return args;
    });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    wire_options opt;
    std::string order = "transport";
    std::string base_calls;          // --calls of the base phase (default: as the transport's)
    unsigned ports = 1;              // of the workers round
    std::vector<std::string> passed; // what a round hands on to its phases
    bench_cli cli;
    cli.name = "bench_wire";
    cli.usage =
        "round|transport|reference [--seconds S] [--only send|recv] "
        "[--paced-rate FPS] [--order transport|reference] [--cpus LIST] "
        "[--calls burst|frame] [--flows LIST] [--copy 0|1] [--base PROGRAM] [--base-calls burst|frame] "
        "[--ports N]";
    cli.option = [&](const std::string& key, const std::string& value) {
        if (key == "--seconds") {
            opt.seconds = std::atof(value.c_str());
        } else if (key == "--only" && (value == "send" || value == "recv")) {
            opt.send = value == "send";
            opt.recv = value == "recv";
        } else if (key == "--calls" && (value == "burst" || value == "frame")) {
            opt.burst_calls = value == "burst";
        } else if (key == "--copy" && (value == "0" || value == "1")) {
            opt.copy = value == "1";
        } else if (key == "--flows") {
            for (const int f : parse_cpu_list(value))
                opt.flows.push_back(static_cast<unsigned>(f));
        } else if (key == "--base") {
            opt.base = value;
            return true;
        } else if (key == "--ports" && std::atoi(value.c_str()) >= 1) {
            ports = static_cast<unsigned>(std::atoi(value.c_str()));
            return true;
        } else if (key == "--base-calls" && (value == "burst" || value == "frame")) {
            base_calls = value;
            return true;
        } else if (key == "--paced-rate") {
            opt.paced_fps = std::atof(value.c_str());
        } else if (key == "--order" && (value == "transport" || value == "reference")) {
            order = value;
            return true;
        } else if (key == "--cpus") {
            opt.cpus = parse_cpu_list(value);
            return true;
        } else {
            return false;
        }
        passed.push_back(key);
        passed.push_back(value);
        return true;
    };
    cli.check = [&]() -> std::string {
        if (opt.seconds <= 0 || opt.paced_fps <= 0)
            return "--seconds and --paced-rate must be positive";
        return "";
    };
    cli.modes = {
        {"round", [&] { return run_round(order, passed, opt.base, base_calls); }},
        {"transport", [&] { return run_wire_transport(opt); }},
        {"reference", [&] { return run_wire_reference(opt); }},
        {"workers", [&] { return run_workers_round(ports, passed); }},
        {"workers_phase", [&] { return run_wire_workers(opt); }},
    };
    return bench_main(argc, argv, cli);
}
