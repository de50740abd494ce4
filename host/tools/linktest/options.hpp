// The command line: ixo-linktest MODE ADDR:PORT [options], or
// ixo-linktest host [--args STR] [--root DIR] [--json].
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

namespace ixo { namespace linktest {

enum class mode { send, recv, reflect, rtt, throughput, host };

const char* mode_name(mode m);

// A mistake in the command line, named in its text.
class usage_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct options
{
    mode what = mode::send;
    std::string remote_addr;     // dotted decimal
    uint16_t remote_port = 0;    // host order; 0 in recv and reflect: any
    uint16_t local_port  = 0;    // 0: any free one
    size_t size          = 8000; // UDP payload bytes: the link's frame size
    double rate          = 0;    // datagrams/s; 0: as fast as the link takes them
    double seconds       = 0;    // 0: not given
    uint64_t count       = 0;    // 0: not given
    double max_loss      = 0;
    bool json            = false;
    bool kernel          = false;
    std::string bind_addr;
    std::string args;
    bool clock_synced = false;
    std::string root  = "/"; // host only
    bool help         = false;
    bool version      = false;
};

// Parses argv; raises usage_error for anything it cannot take.
options parse_options(int argc, const char* const argv[]);
void print_help(std::ostream& out);

}} // namespace ixo::linktest
