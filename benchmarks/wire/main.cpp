// bench_wire transport|raw [--seconds S] [--only send|recv]: throughput over
// the virtual wire (wire_bench.hpp), through the transport or as bare burst
// loops; --only runs one direction (for profiling).
#include "wire/wire_bench.hpp"
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    using namespace ixo::bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_wire transport|raw [--seconds S] [--only send|recv]\n");
        return 2;
    }
    const std::string mode = argv[1];
    wire_options opt;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--seconds") {
            opt.seconds = std::atof(value.c_str());
        } else if (key == "--only" && (value == "send" || value == "recv")) {
            opt.send = value == "send";
            opt.recv = value == "recv";
        } else {
            std::fprintf(stderr, "bench_wire: unknown option %s %s\n", key.c_str(), value.c_str());
            return 2;
        }
    }
    if (opt.seconds <= 0) {
        std::fprintf(stderr, "bench_wire: --seconds must be positive\n");
        return 2;
    }
    try {
        if (mode == "transport")
            return run_wire_transport(opt);
        if (mode == "raw")
            return run_wire_raw(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_wire %s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "bench_wire: unknown mode %s\n", mode.c_str());
    return 2;
}
