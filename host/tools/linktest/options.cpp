#include "options.hpp"
#include "datagram.hpp"
#include <boost/program_options.hpp>
#include <arpa/inet.h>
#include <cmath>
#include <vector>

namespace po = boost::program_options;

namespace ixo { namespace linktest {

namespace {

// The largest UDP payload over IPv4.
constexpr size_t MAX_SIZE = 65507;

struct raw
{
    std::string local_port, size, rate, gbps, seconds, count, max_loss;
};

po::options_description describe(options& o, raw& r)
{
    po::options_description desc("Options", po::options_description::m_default_line_length,
        po::options_description::m_default_line_length / 2);
    // clang-format off
    desc.add_options()
        ("help", "this message")
        ("version", "the package's version (the transport's)")
        ("local-port", po::value<std::string>(&r.local_port)->value_name("N"),
            "local UDP port (default: any free one, printed at start)")
        ("size", po::value<std::string>(&r.size)->value_name("BYTES"), "UDP payload bytes per datagram (default: 8000, "
            "the link's frame size; at least 44)")
        ("rate", po::value<std::string>(&r.rate)->value_name("PER_SECOND"), "datagrams per second (default: as fast as it goes)")
        ("gbps", po::value<std::string>(&r.gbps)->value_name("G"), "or the rate as Gbit/s of payload")
        ("seconds", po::value<std::string>(&r.seconds)->value_name("S"),
            "how long (default: 10 in send and rtt, 1 per throughput trial; recv runs until the "
            "sender's end, reflect until Ctrl-C)")
        ("count", po::value<std::string>(&r.count)->value_name("N"), "or how many datagrams")
        ("max-loss", po::value<std::string>(&r.max_loss)->value_name("FRACTION"),
            "loss fraction still passing (default 0)")
        ("json", po::bool_switch(&o.json), "one JSON object per line")
        ("kernel", po::bool_switch(&o.kernel), "a plain kernel UDP socket instead of the transport")
        ("bind", po::value<std::string>(&o.bind_addr)->value_name("ADDR"), "the kernel socket's local address")
        ("args", po::value<std::string>(&o.args)->value_name("STR"), "the transport's settings, as the self-test takes "
            "them, over the preference files and IXO_CONFIG_FILE (default: use_dpdk=1)")
        ("clock", po::bool_switch(&o.clock_synced), "the two hosts' clocks are synchronised: "
            "one-way latency in recv")
        ("root", po::value<std::string>(&o.root)->value_name("DIR"), "host: the folder holding sys and proc")
    ;
    // clang-format on
    return desc;
}

bool whole(const std::string& text, uint64_t max, uint64_t& out)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoull(text);
    return out <= max;
}

double positive(const std::string& name, const std::string& text, bool zero_ok)
{
    size_t used = 0;
    double v    = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || !std::isfinite(v) || v < 0 || (v == 0 && !zero_ok))
        throw usage_error("--" + name + " takes a " + (zero_ok ? "number at or above 0" : "number above 0")
            + ", not \"" + text + "\"");
    return v;
}

void parse_endpoint(const std::string& text, options& o)
{
    const size_t colon = text.rfind(':');
    uint64_t port      = 0;
    struct in_addr a;
    if (colon == std::string::npos || ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1
        || !whole(text.substr(colon + 1), 65535, port))
        throw usage_error(
            "ADDR:PORT must be a dotted-decimal IPv4 address and a UDP port, not \"" + text + "\"");
    o.remote_addr = text.substr(0, colon);
    o.remote_port = static_cast<uint16_t>(port);
    if (port == 0 && o.what != mode::recv && o.what != mode::reflect)
        throw usage_error("ADDR:PORT: port 0 (any) is for recv and reflect only; "
            + std::string(mode_name(o.what)) + " needs the far end's port");
}

} // namespace

const char* mode_name(mode m)
{
    switch (m) {
        case mode::send: return "send";
        case mode::recv: return "recv";
        case mode::reflect: return "reflect";
        case mode::rtt: return "rtt";
        case mode::throughput: return "throughput";
        case mode::host: return "host";
    }
    return "?";
}

options parse_options(int argc, const char* const argv[])
{
    options o;
    raw r;
    po::options_description desc = describe(o, r);
    po::options_description all;
    std::vector<std::string> positional;
    all.add(desc).add_options()("positional", po::value<std::vector<std::string>>(&positional));
    po::positional_options_description pos;
    pos.add("positional", -1);
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(pos).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        throw usage_error(e.what());
    }
    o.help    = vm.count("help") != 0;
    o.version = vm.count("version") != 0;
    if (o.help || o.version)
        return o;
    if (positional.empty())
        throw usage_error("no MODE: send, recv, reflect, rtt, throughput or host");
    const std::string& m = positional[0];
    bool known           = false;
    for (mode each : {mode::send, mode::recv, mode::reflect, mode::rtt, mode::throughput, mode::host}) {
        if (m == mode_name(each)) {
            o.what = each;
            known  = true;
        }
    }
    if (!known)
        throw usage_error("unknown MODE \"" + m + "\": send, recv, reflect, rtt, throughput or host");

    if (o.what == mode::host) {
        for (const char* name : {"local-port", "size", "rate", "gbps", "seconds", "count", "max-loss",
                 "kernel", "bind", "clock"}) {
            if (vm.count(name) && !vm[name].defaulted())
                throw usage_error(std::string("host takes --args, --root and --json only, not --") + name);
        }
        if (positional.size() > 1)
            throw usage_error("host takes no ADDR:PORT");
        return o;
    }
    if (vm.count("root"))
        throw usage_error("--root is for host only");
    if (positional.size() != 2)
        throw usage_error(std::string(mode_name(o.what))
            + (positional.size() < 2 ? " needs ADDR:PORT" : " takes one ADDR:PORT only"));
    parse_endpoint(positional[1], o);

    uint64_t v = 0;
    if (!r.local_port.empty()) {
        if (!whole(r.local_port, 65535, v))
            throw usage_error("--local-port takes a UDP port in 0..65535, not \"" + r.local_port + "\"");
        o.local_port = static_cast<uint16_t>(v);
    }
    if (vm.count("size")) {
        if (!whole(r.size, MAX_SIZE, v) || v < HEADER_BYTES)
            throw usage_error("--size takes " + std::to_string(HEADER_BYTES) + ".." + std::to_string(MAX_SIZE)
                + " bytes (a datagram carries its number, time and check), not \"" + r.size + "\"");
        o.size = v;
    }
    if (vm.count("rate") && vm.count("gbps"))
        throw usage_error("--rate and --gbps both given: one rate only");
    if (vm.count("rate"))
        o.rate = positive("rate", r.rate, false);
    if (vm.count("gbps"))
        o.rate = positive("gbps", r.gbps, false) * 1e9 / (8.0 * double(o.size));
    if (vm.count("seconds") && vm.count("count"))
        throw usage_error("--seconds and --count both given: one length only");
    if (vm.count("seconds"))
        o.seconds = positive("seconds", r.seconds, false);
    if (vm.count("count")) {
        if (!whole(r.count, UINT64_MAX / 2, v) || v == 0)
            throw usage_error("--count takes a whole number above 0, not \"" + r.count + "\"");
        o.count = v;
    }
    if (vm.count("max-loss")) {
        o.max_loss = positive("max-loss", r.max_loss, true);
        if (o.max_loss > 1)
            throw usage_error("--max-loss is a fraction in 0..1, not \"" + r.max_loss + "\"");
    }
    if (!o.bind_addr.empty()) {
        struct in_addr a;
        if (!o.kernel)
            throw usage_error("--bind is for --kernel: the transport's address is its port's");
        if (::inet_pton(AF_INET, o.bind_addr.c_str(), &a) != 1)
            throw usage_error("--bind takes a dotted-decimal IPv4 address, not \"" + o.bind_addr + "\"");
    }
    if (o.kernel && vm.count("args"))
        throw usage_error("--args is for the transport, not --kernel");
    if (o.what == mode::throughput && o.count)
        throw usage_error("throughput runs trials of --seconds, not --count");
    if (o.seconds == 0 && o.count == 0 && o.what != mode::recv && o.what != mode::reflect)
        o.seconds = o.what == mode::throughput ? 1 : 10;
    return o;
}

void print_help(std::ostream& out)
{
    raw r;
    options o;
    out << "Usage: ixo-linktest MODE ADDR:PORT [options]\n"
           "       ixo-linktest host [--args STR] [--root DIR] [--json]\n"
           "Modes:\n"
           "  send        stream numbered, timestamped datagrams to ADDR:PORT\n"
           "  recv        receive from ADDR (PORT 0: any port of it); count lost, reordered,\n"
           "              duplicated and damaged datagrams and the latency\n"
           "  reflect     send each datagram from ADDR back to its sender\n"
           "  rtt         send to a reflector at ADDR:PORT and take its answers: rate, loss,\n"
           "              round-trip latency\n"
           "  throughput  the highest rate whose loss stays within --max-loss, then the\n"
           "              latency at that rate\n"
           "  host        check this host's set-up for the transport\n"
        << describe(o, r) << "\n";
}

}} // namespace ixo::linktest
