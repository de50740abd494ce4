#include "report.hpp"
#include <cstdio>

namespace ixo { namespace linktest {

namespace {

std::string fixed(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, v);
    return text;
}

double rate_of(const figures& f)
{
    return f.seconds > 0 ? double(f.rate_of) / f.seconds : 0;
}

double gbps_of(const figures& f)
{
    return rate_of(f) * double(f.size) * 8 / 1e9;
}

std::string us(uint64_t ns)
{
    return fixed(double(ns) / 1000.0, 1);
}

} // namespace

named_counts drop_meter::since_last(const endpoint& ep)
{
    named_counts now = ep.drops();
    named_counts out;
    for (size_t i = 0; i < now.size(); ++i) {
        const uint64_t before = i < _last.size() ? _last[i].second : 0;
        if (now[i].second != before)
            out.emplace_back(now[i].first, now[i].second - before);
    }
    _last = std::move(now);
    return out;
}

reporter::reporter(std::ostream& out, bool json, const char* mode) : _out(out), _json(json), _mode(mode) {}

void reporter::start(const std::string& local, uint16_t local_port, const std::string& far)
{
    if (_json) {
        _out << "{\"start\": true, \"mode\": \"" << _mode << "\", \"local\": \"" << local
             << "\", \"local_port\": " << local_port << ", \"far\": \"" << far << "\"}" << std::endl;
    } else {
        _out << "ixo-linktest " << _mode << ": " << local << ", local UDP port " << local_port << ", far end "
             << far << std::endl;
    }
}

std::string reporter::_text_figures(const figures& f) const
{
    std::string s = fixed(gbps_of(f), 3) + " Gbit/s " + fixed(rate_of(f), 0) + " datagrams/s";
    if (_mode == "send") {
        // A sender sees only what it handed over and what its own end
        // dropped (in the summary).
        s += "  sent " + std::to_string(f.sent);
    } else {
        if (_mode != "recv")
            s += "  sent " + std::to_string(f.sent);
        s += "  received " + std::to_string(f.got.received) + "  lost " + std::to_string(f.got.lost)
            + " reordered " + std::to_string(f.got.reordered) + " duplicated "
            + std::to_string(f.got.duplicated) + " damaged " + std::to_string(f.got.damaged);
    }
    if (f.lat != nullptr && f.lat->count() > 0)
        s += "  latency p50/p99/max " + us(f.lat->quantile(0.5)) + "/" + us(f.lat->quantile(0.99)) + "/"
            + us(f.lat->max()) + " us";
    s += "  drops";
    if (f.drops.empty())
        s += " none";
    for (const auto& d : f.drops)
        s += " " + d.first + "=" + std::to_string(d.second);
    return s;
}

std::string reporter::_json_figures(const figures& f) const
{
    std::string s = "\"mode\": \"" + _mode + "\", \"seconds\": " + fixed(f.seconds, 3)
        + ", \"sent\": " + std::to_string(f.sent) + ", \"received\": " + std::to_string(f.got.received)
        + ", \"lost\": " + std::to_string(f.got.lost) + ", \"reordered\": " + std::to_string(f.got.reordered)
        + ", \"duplicated\": " + std::to_string(f.got.duplicated)
        + ", \"damaged\": " + std::to_string(f.got.damaged) + ", \"rate\": " + fixed(rate_of(f), 1)
        + ", \"gbps\": " + fixed(gbps_of(f), 4);
    if (f.lat != nullptr && f.lat->count() > 0)
        s += ", \"latency_us\": {\"p50\": " + us(f.lat->quantile(0.5))
            + ", \"p99\": " + us(f.lat->quantile(0.99)) + ", \"max\": " + us(f.lat->max()) + "}";
    s += ", \"drops\": {";
    const char* sep = "";
    for (const auto& d : f.drops) {
        s += sep + ("\"" + d.first + "\": ") + std::to_string(d.second);
        sep = ", ";
    }
    return s + "}";
}

void reporter::second(double t, const figures& f)
{
    if (_json)
        _out << "{\"t\": " << fixed(t, 3) << ", " << _json_figures(f) << "}" << std::endl;
    else
        _out << "[" << fixed(t, 1) << " s] " << _text_figures(f) << std::endl;
}

void reporter::trial(unsigned n, double offered_rate, const figures& f, bool passed)
{
    if (_json)
        _out << "{\"trial\": " << n << ", \"offered_rate\": " << fixed(offered_rate, 1)
             << ", \"passed\": " << (passed ? "true" : "false") << ", " << _json_figures(f) << "}"
             << std::endl;
    else
        _out << "trial " << n << " at "
             << (offered_rate > 0 ? fixed(offered_rate, 0) + " datagrams/s" : "full speed") << ": "
             << _text_figures(f) << (passed ? "  PASS" : "  FAIL") << std::endl;
}

void reporter::summary(const figures& f,
    const std::vector<std::pair<std::string, std::string>>& extra_json,
    const std::string& extra_text)
{
    if (_json) {
        _out << "{\"summary\": true, " << _json_figures(f);
        for (const auto& e : extra_json)
            _out << ", \"" << e.first << "\": " << e.second;
        _out << "}" << std::endl;
    } else {
        _out << "summary: " << fixed(f.seconds, 2) << " s  " << _text_figures(f);
        if (!extra_text.empty())
            _out << "  " << extra_text;
        _out << std::endl;
    }
}

}} // namespace ixo::linktest
