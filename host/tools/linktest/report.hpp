// What the program prints: one line a second while a stream runs, then a
// summary; as text, or one JSON object per line.
#pragma once

#include "endpoint.hpp"
#include "latency.hpp"
#include "tally.hpp"
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ixo { namespace linktest {

// The figures of one line: a second, a trial or the whole run.
struct figures
{
    double seconds = 0;           // the span they cover
    uint64_t sent  = 0;           // handed to the socket or client
    counts got;                   // what arrived (received and its kinds), lost
    uint64_t rate_of   = 0;       // the datagrams the rate is of: sent, or received
    size_t size        = 0;       // payload bytes per datagram
    const latency* lat = nullptr; // null: not measured
    named_counts drops;           // nonzero only
};

// The drops of an endpoint since the last call.
class drop_meter
{
public:
    named_counts since_last(const endpoint& ep);

private:
    named_counts _last;
};

class reporter
{
public:
    reporter(std::ostream& out, bool json, const char* mode);
    // The start: where the stream runs (local port printed, as it may have
    // been chosen).
    void start(const std::string& local, uint16_t local_port, const std::string& far);
    // A line a second; t is the time since the start.
    void second(double t, const figures& f);
    // A throughput trial.
    void trial(unsigned n, double offered_rate, const figures& f, bool passed);
    // The last line; extra JSON members (name, JSON value) and text after it.
    void summary(const figures& f,
        const std::vector<std::pair<std::string, std::string>>& extra_json,
        const std::string& extra_text);

private:
    std::string _text_figures(const figures& f) const;
    std::string _json_figures(const figures& f) const;

    std::ostream& _out;
    bool _json;
    std::string _mode;
};

}} // namespace ixo::linktest
