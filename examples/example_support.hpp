// What the client examples share: the command line, the datagram pattern
// and its tally, the kernel socket's address and thread, the CPUs such a
// thread runs on, and the rig's ready file. Header only: an example is its
// own .cpp and this.
#pragma once

#include <ixolib/transport/udp_link.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <string>
#include <thread>
#include <vector>

namespace example {

constexpr size_t SEQ_BYTES = 4; // each datagram starts with its number

inline bool parse_number(const char* text, unsigned long& out)
{
    char* end = nullptr;
    errno     = 0;
    out       = std::strtoul(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0;
}

// One option of an example's command line: --name, with an argument shown
// as arg (none for a flag), what it means and its default.
struct option_spec
{
    const char* name;
    const char* arg; // nullptr: a flag
    std::string help;
    std::string def;                      // shown as "(default ...)"; "" for none
    std::function<bool(const char*)> set; // the argument (nullptr for a flag); false: bad value
};

// A decimal in [min, max] into out.
inline std::function<bool(const char*)> number_into(unsigned long& out, unsigned long min, unsigned long max)
{
    return [&out, min, max](const char* v) {
        unsigned long n = 0;
        if (!parse_number(v, n) || n < min || n > max)
            return false;
        out = n;
        return true;
    };
}

// ADDR:PORT into addr and port (checked where they are used).
inline std::function<bool(const char*)> endpoint_into(std::string& addr, std::string& port)
{
    return [&addr, &port](const char* v) {
        const std::string text = v;
        const size_t colon     = text.find(':');
        if (colon == std::string::npos)
            return false;
        addr = text.substr(0, colon);
        port = text.substr(colon + 1);
        return true;
    };
}

inline std::function<bool(const char*)> text_into(std::string& out)
{
    return [&out](const char* v) {
        out = v;
        return true;
    };
}

inline std::function<bool(const char*)> flag_into(bool& out)
{
    return [&out](const char*) { return out = true; };
}

// The options the examples have in common.
inline option_spec size_option(unsigned long& size)
{
    return {"size", "BYTES", "UDP payload bytes, at least 4 and at most the port's MTU - 42",
        std::to_string(size), number_into(size, SEQ_BYTES, UINT16_MAX)};
}
inline option_spec args_option(std::string& args)
{
    return {"args", "SETTINGS", "the transport's settings, laid over the preference files", args,
        text_into(args)};
}

enum class parsed { ok, help, bad };

// Parses argv with getopt_long against specs (and --help). --help prints the
// usage with every default on stdout; a bad option, a missing or bad value or
// a stray argument prints what was wrong and the usage on stderr.
inline parsed parse_options(
    int argc, char** argv, const char* program, const char* summary, const std::vector<option_spec>& specs)
{
    std::vector<struct option> longopts;
    constexpr int FIRST = 256; // beyond every short option
    for (size_t i = 0; i < specs.size(); ++i)
        longopts.push_back({specs[i].name, specs[i].arg ? required_argument : no_argument, nullptr,
            FIRST + static_cast<int>(i)});
    longopts.push_back({"help", no_argument, nullptr, 'h'});
    longopts.push_back({nullptr, 0, nullptr, 0});

    auto usage = [&](FILE* to) {
        std::fprintf(to, "usage: %s [options]\n%s\n", program, summary);
        for (const option_spec& o : specs) {
            const std::string left = std::string("--") + o.name + (o.arg ? std::string(" ") + o.arg : "");
            std::fprintf(to, "  %-22s %s%s\n", left.c_str(), o.help.c_str(),
                o.def.empty() ? "" : (" (default " + o.def + ")").c_str());
        }
        std::fprintf(to, "  %-22s %s\n", "--help", "print this and exit");
    };
    auto bad = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        usage(stderr);
        return parsed::bad;
    };

    opterr = 0; // the messages below name the option
    optind = 1;
    for (;;) {
        const int prev = optind;
        const int c    = getopt_long(argc, argv, ":", longopts.data(), nullptr);
        if (c == -1)
            break;
        const std::string given = prev < argc ? argv[prev] : "";
        if (c == 'h') {
            usage(stdout);
            return parsed::help;
        }
        if (c == ':')
            return bad(given + " needs a value");
        if (c == '?' || c < FIRST)
            return bad("unknown option " + given);
        const option_spec& o = specs[static_cast<size_t>(c - FIRST)];
        if (!o.set(optarg))
            return bad(std::string("bad value for --") + o.name + ": \"" + (optarg ? optarg : "") + "\"");
    }
    if (optind < argc)
        return bad(std::string("unexpected argument ") + argv[optind]);
    return parsed::ok;
}

// Datagram seq: its number in network order, then bytes that depend on both.
inline void fill(uint8_t* p, size_t len, uint32_t seq)
{
    const uint32_t be = htonl(seq);
    std::memcpy(p, &be, SEQ_BYTES);
    for (size_t i = SEQ_BYTES; i < len; ++i)
        p[i] = static_cast<uint8_t>(seq * 131u + i * 7u);
}

// The number of an intact datagram of len bytes, or -1.
inline int64_t seq_of(const uint8_t* p, size_t len, size_t expected_len)
{
    if (len != expected_len)
        return -1;
    uint32_t be;
    std::memcpy(&be, p, SEQ_BYTES);
    const uint32_t seq = ntohl(be);
    std::vector<uint8_t> expected(len);
    fill(expected.data(), len, seq);
    return std::memcmp(p, expected.data(), len) == 0 ? int64_t(seq) : -1;
}

// What arrived, datagram by datagram, against the numbers sent (0, 1, ...).
struct tally
{
    unsigned long in_order     = 0; // intact, each numbered above the one before
    unsigned long lost         = 0; // numbers skipped
    unsigned long damaged      = 0; // wrong size or content
    unsigned long out_of_order = 0; // numbered at or below one already seen
    int64_t next               = 0;

    void add(int64_t seq)
    {
        if (seq < 0) {
            ++damaged;
        } else if (seq < next) {
            ++out_of_order;
        } else {
            lost += static_cast<unsigned long>(seq - next);
            ++in_order;
            next = seq + 1;
        }
    }
    // Numbers after the last one that came never came either.
    void finish(unsigned long count)
    {
        if (next < int64_t(count))
            lost += count - static_cast<unsigned long>(next);
    }
};

// init pins the thread that calls it to the main lcore's CPU, and every
// thread made afterwards inherits that CPU. A thread of ours that must keep
// pace with the port (the kernel socket feeding or draining it) gets the
// CPUs the process had before init instead, less the main lcore's, where
// the main thread takes or fills frames: on one CPU, each would hold the
// other up. The worker lcores poll on theirs, so the scheduler leaves them
// alone while idle CPUs remain. Set by main before init.
inline cpu_set_t g_cpus_before_init;

inline void leave_main_lcore_cpu(const cpu_set_t& main_lcore_cpus)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &g_cpus_before_init) && !CPU_ISSET(cpu, &main_lcore_cpus))
            CPU_SET(cpu, &cpus);
    }
    if (CPU_COUNT(&cpus) == 0)
        cpus = g_cpus_before_init; // one CPU only: share it
    pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
}

// ADDR and PORT as a socket address; false unless ADDR is dotted decimal
// and PORT a decimal in 0..65535.
inline bool to_sockaddr(const std::string& addr, const std::string& port, struct sockaddr_in& sa)
{
    char* end             = nullptr;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    sa                    = {};
    sa.sin_family         = AF_INET;
    sa.sin_port           = htons(static_cast<uint16_t>(p));
    return !port.empty() && port[0] != '-' && *end == '\0' && p <= UINT16_MAX
        && ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1;
}

// The device's thread: told to stop and joined however run() ends (a
// std::thread destroyed while it can still be joined ends the process).
struct device_thread
{
    std::atomic<bool> stop{false};
    std::thread thread;

    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    ~device_thread()
    {
        stop = true;
        join();
    }
};

// Where the link's frames went, when not all arrived: did the transport drop
// them, or did they never reach the link?
inline void print_link_counters(const char* program, const ixo::transport::dpdk::udp_link& link)
{
    std::string text;
    for (const auto& c : link.get_counters().by_name())
        text += " " + c.first + "=" + std::to_string(c.second);
    std::fprintf(stderr, "%s: link counters:%s\n", program, text.c_str());
}

// In the test rig, the kernel side of the ports is configured once they are
// up; the rig shows that with a file.
inline void wait_for_rig()
{
    const char* ready = std::getenv("IXO_RIG_READY");
    for (int i = 0; ready != nullptr && i < 3000 && ::access(ready, F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace example
