#include "modes.hpp"
#include "datagram.hpp"
#include "latency.hpp"
#include "stop.hpp"
#include "tally.hpp"
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

namespace ixo { namespace linktest {

namespace {

using steady = std::chrono::steady_clock;

constexpr double LINE_EVERY_S    = 1.0;  // per-second lines
constexpr int POLL_MS            = 50;   // longest wait of a loop for the stop flag
constexpr size_t SEND_BURST      = 32;   // datagrams per endpoint call at most
constexpr double END_PAUSE_S     = 0.05; // before the end datagrams: a rate limiter's queue drains
constexpr int END_DATAGRAMS      = 3;    // sent END_GAP_S apart, so that one gets through
constexpr double END_GAP_S       = 0.02;
constexpr double RECV_DRAIN_S    = 0.5; // after an end datagram, for stragglers
constexpr double RTT_DRAIN_MIN_S = 0.2; // after the last send, for answers still on the way
constexpr double RTT_DRAIN_MAX_S = 2.0;
constexpr unsigned MAX_TRIALS    = 14;   // throughput: full speed, then a binary search
constexpr double SEARCH_STEP     = 0.02; // ends when the bounds are this close (of the upper one)

double since(steady::time_point t0)
{
    return std::chrono::duration<double>(steady::now() - t0).count();
}

bool stopped()
{
    return stop_requested().load(std::memory_order_relaxed);
}

// Datagram n leaves n / rate seconds after the start; at rate 0 as fast as
// the endpoint takes them. Waits (sleeping when far ahead) until one may go.
class pacer
{
public:
    pacer(double rate, steady::time_point start) : _rate(rate), _start(start) {}

    size_t allowed(uint64_t sent, size_t most)
    {
        if (_rate <= 0)
            return most;
        const double t   = since(_start);
        const double due = std::floor(t * _rate) + 1 - double(sent);
        if (due >= 1)
            return std::min(most, static_cast<size_t>(due));
        const double wait = (double(sent) / _rate) - t;
        if (wait > 200e-6) // a sleep overshoots by tens of microseconds: wake early, spin the rest
            std::this_thread::sleep_for(std::chrono::duration<double>(wait - 100e-6));
        return 0;
    }

private:
    double _rate;
    steady::time_point _start;
};

counts minus(const counts& a, const counts& b)
{
    auto d = [](uint64_t x, uint64_t y) { return x > y ? x - y : 0; };
    counts c;
    c.received   = d(a.received, b.received);
    c.lost       = d(a.lost, b.lost);
    c.reordered  = d(a.reordered, b.reordered);
    c.duplicated = d(a.duplicated, b.duplicated);
    c.damaged    = d(a.damaged, b.damaged);
    return c;
}

double loss_fraction(uint64_t lost, uint64_t expected)
{
    return expected == 0 ? 0 : double(lost) / double(expected);
}

std::string fraction_json(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.6f", v);
    return text;
}

// Once a second: the figures since the last line.
class ticker
{
public:
    // rep null: no lines (a throughput trial).
    ticker(reporter* rep, endpoint& ep, size_t size, steady::time_point start)
        : _rep(rep)
        , _ep(ep)
        , _size(size)
        , _start(start)
        , _last(start)
    {
        _drops.since_last(ep);
    }

    // rate_of_sent: the rate is of what was sent, not what arrived.
    void maybe(uint64_t sent, const counts& got, latency* lat, bool rate_of_sent)
    {
        const auto now = steady::now();
        if (_rep == nullptr || std::chrono::duration<double>(now - _last).count() < LINE_EVERY_S)
            return;
        figures f;
        f.seconds = std::chrono::duration<double>(now - _last).count();
        f.sent    = sent - _sent;
        f.got     = minus(got, _got);
        f.rate_of = rate_of_sent ? f.sent : f.got.received;
        f.size    = _size;
        f.lat     = lat;
        f.drops   = _drops.since_last(_ep);
        _rep->second(std::chrono::duration<double>(now - _start).count(), f);
        if (lat != nullptr)
            lat->clear();
        _sent = sent;
        _got  = got;
        _last = now;
    }

    // The payload bytes per datagram the lines' Gbit/s are of.
    void set_size(size_t size) { _size = size; }

private:
    reporter* _rep;
    endpoint& _ep;
    size_t _size;
    steady::time_point _start, _last;
    uint64_t _sent = 0;
    counts _got;
    drop_meter _drops;
};

header stream_header(uint16_t stream, uint64_t seq)
{
    header h;
    h.stream  = stream;
    h.seq     = seq;
    h.sent_ns = now_ns();
    h.host    = host_id();
    return h;
}

bool long_enough(const options& o, double t, uint64_t n)
{
    return (o.seconds > 0 && t >= o.seconds) || (o.count > 0 && n >= o.count);
}

// ---- send ----

int run_send(const options& o, endpoint& ep, reporter& rep)
{
    const writer w(o.size);
    drop_meter total_drops;
    total_drops.since_last(ep);
    const uint64_t drops_before = ep.send_drops();
    const auto start            = steady::now();
    ticker tick(&rep, ep, o.size, start);
    pacer pace(o.rate, start);
    uint64_t sent         = 0;
    const uint16_t stream = static_cast<uint16_t>(now_ns() >> 10);
    while (!stopped() && !long_enough(o, since(start), sent)) {
        size_t most = SEND_BURST;
        if (o.count > 0)
            most = std::min<uint64_t>(most, o.count - sent);
        const size_t n = pace.allowed(sent, most);
        if (n > 0) {
            uint64_t seq = sent;
            sent += ep.send(
                n, [&](uint8_t* p) { w.write(p, stream_header(stream, seq++)); }, POLL_MS);
        }
        tick.maybe(sent, counts(), nullptr, true);
    }
    const double seconds = since(start);
    // The end: the total, a few times apart, so that the receiver counts
    // the tail that never came as lost and ends.
    std::this_thread::sleep_for(std::chrono::duration<double>(END_PAUSE_S));
    for (int i = 0; i < END_DATAGRAMS; ++i) {
        header h = stream_header(stream, sent);
        h.flags  = FLAG_END;
        h.total  = sent;
        ep.send(
            1, [&](uint8_t* p) { w.write(p, h); }, POLL_MS);
        std::this_thread::sleep_for(std::chrono::duration<double>(END_GAP_S));
    }
    figures f;
    f.seconds  = seconds;
    f.sent     = sent;
    f.got.lost = ep.send_drops() - drops_before; // what this end's socket or client dropped
    f.rate_of  = sent;
    f.size     = o.size;
    f.drops    = total_drops.since_last(ep);
    rep.summary(f, {}, "lost here " + std::to_string(f.got.lost));
    return loss_fraction(f.got.lost, sent) > o.max_loss ? 1 : 0;
}

// ---- recv ----

struct source_filter
{
    uint32_t ipv4;
    uint16_t port; // network order, 0: any

    bool operator()(const peer_addr& from) const
    {
        return from.ipv4 == ipv4 && (port == 0 || from.port == port);
    }
};

source_filter filter_of(const options& o)
{
    source_filter f;
    ::inet_pton(AF_INET, o.remote_addr.c_str(), &f.ipv4);
    f.port = htons(o.remote_port);
    return f;
}

int run_recv(const options& o, endpoint& ep, reporter& rep)
{
    const source_filter from_far = filter_of(o);
    tally t;
    latency lat_line, lat_all;
    uint64_t foreign = 0, other_stream = 0;
    bool have_stream = false, one_clock = o.clock_synced;
    uint16_t stream = 0;
    uint64_t total  = 0;
    bool end_seen   = false;
    steady::time_point end_at;
    drop_meter total_drops;
    total_drops.since_last(ep);
    const auto start         = steady::now();
    steady::time_point first = start, last = start;
    ticker tick(&rep, ep, o.size, start);

    auto take = [&](const uint8_t* p, size_t len, const peer_addr& src) {
        if (!from_far(src)) {
            ++foreign;
            return;
        }
        const parsed d = read(p, len, o.size);
        if (d.what == verdict::foreign) {
            ++foreign;
            return;
        }
        if (!have_stream && d.what == verdict::damaged) {
            t.damaged(UINT64_MAX); // its stream and number cannot be trusted: counted, not placed
            return;
        }
        if (!have_stream) {
            // The stream is the first intact datagram's.
            have_stream = true;
            stream      = d.h.stream;
            one_clock   = one_clock || d.h.host == host_id();
            first       = steady::now();
        }
        if (d.h.stream != stream) {
            ++other_stream;
            return;
        }
        if (d.what == verdict::intact && (d.h.flags & FLAG_END)) {
            total    = d.h.total;
            end_seen = true;
            end_at   = steady::now();
            return;
        }
        last = steady::now();
        if (d.what == verdict::damaged) {
            t.damaged(d.h.seq);
            return;
        }
        t.intact(d.h.seq);
        if (one_clock) {
            const uint64_t now = now_ns();
            const uint64_t ns  = now > d.h.sent_ns ? now - d.h.sent_ns : 0;
            lat_line.add(ns);
            lat_all.add(ns);
        }
    };
    while (!stopped()) {
        ep.receive(take, POLL_MS);
        const counts c = t.now();
        tick.maybe(0, c, one_clock ? &lat_line : nullptr, false);
        if (end_seen && (c.received - c.duplicated >= total || since(end_at) >= RECV_DRAIN_S))
            break;
        if (long_enough(o, since(start), c.received - c.duplicated))
            break;
    }
    if (end_seen)
        t.finish(total);
    else if (o.count > 0)
        t.finish(o.count);
    figures f;
    f.seconds = have_stream ? std::chrono::duration<double>(last - first).count() : since(start);
    f.got     = t.now();
    f.rate_of = f.got.received;
    f.size    = o.size;
    f.lat     = one_clock ? &lat_all : nullptr;
    f.drops   = total_drops.since_last(ep);
    // Every number sent: those that arrived (intact or damaged) and those lost.
    const uint64_t expected                                = f.got.received - f.got.duplicated + f.got.lost;
    const double loss                                      = loss_fraction(f.got.lost, expected);
    std::vector<std::pair<std::string, std::string>> extra = {{"loss", fraction_json(loss)},
        {"foreign", std::to_string(foreign)}, {"other_stream", std::to_string(other_stream)},
        {"peer_sent", end_seen ? std::to_string(total) : "null"}};
    std::string text = "loss " + fraction_json(loss) + "  foreign " + std::to_string(foreign);
    if (end_seen)
        text += "  the sender sent " + std::to_string(total);
    if (!one_clock)
        text += "  (no latency: the sender is another host; --clock if the clocks are synchronised)";
    rep.summary(f, extra, text);
    return (loss > o.max_loss || f.got.damaged > 0) ? 1 : 0;
}

// ---- reflect ----

int run_reflect(const options& o, endpoint& ep, reporter& rep)
{
    const source_filter from_far = filter_of(o);
    counts got;
    uint64_t sent = 0, failed = 0, foreign = 0;
    // Datagrams of any size are answered: the rate is of their own bytes.
    uint64_t bytes  = 0;
    size_t last_len = o.size;
    drop_meter total_drops;
    total_drops.since_last(ep);
    const auto start = steady::now();
    ticker tick(&rep, ep, o.size, start);
    auto take = [&](const uint8_t* p, size_t len, const peer_addr& src) {
        if (!from_far(src)) {
            ++foreign;
            return;
        }
        ++got.received;
        bytes += len;
        last_len = len;
        if (read(p, len, len).what != verdict::intact)
            ++got.damaged;
        if (ep.reply(src, p, len))
            ++sent;
        else
            ++failed;
    };
    while (!stopped() && !long_enough(o, since(start), got.received)) {
        ep.receive(take, POLL_MS);
        tick.set_size(last_len);
        tick.maybe(sent, got, nullptr, false);
    }
    figures f;
    f.seconds  = since(start);
    f.sent     = sent;
    f.got      = got;
    f.got.lost = failed; // answers that found no room
    f.rate_of  = got.received;
    f.size     = got.received > 0 ? size_t(bytes / got.received) : o.size;
    f.drops    = total_drops.since_last(ep);
    rep.summary(f, {{"foreign", std::to_string(foreign)}}, "foreign " + std::to_string(foreign));
    return loss_fraction(failed, got.received) > o.max_loss ? 1 : 0;
}

// ---- rtt and throughput ----

struct trial_result
{
    figures f;
    latency lat;
    double sent_rate = 0;
    double loss      = 0;
};

// One stream through the reflector: a sender thread at rate, this thread
// taking the answers; lines a second when rep_lines.
trial_result rtt_trial(const options& o, endpoint& ep, double rate, uint16_t stream, reporter* rep_lines)
{
    const writer w(o.size);
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> done{false};
    double send_seconds = 0;
    drop_meter total_drops;
    total_drops.since_last(ep);
    const auto start = steady::now();
    std::thread sender([&] {
        pacer pace(rate, start);
        uint64_t n = 0;
        while (!stopped() && !long_enough(o, since(start), n)) {
            size_t most = SEND_BURST;
            if (o.count > 0)
                most = std::min<uint64_t>(most, o.count - n);
            const size_t k = pace.allowed(n, most);
            uint64_t seq   = n;
            if (k > 0)
                n += ep.send(
                    k, [&](uint8_t* p) { w.write(p, stream_header(stream, seq++)); }, POLL_MS);
            sent.store(n, std::memory_order_relaxed);
        }
        send_seconds = since(start);
        done.store(true);
    });

    tally t;
    trial_result r;
    latency lat_line;
    ticker tick(rep_lines, ep, o.size, start);
    auto take = [&](const uint8_t* p, size_t len, const peer_addr&) {
        const parsed d = read(p, len, o.size);
        if (d.what == verdict::foreign || d.h.stream != stream)
            return; // not an answer of this stream (an earlier trial's)
        if (d.what == verdict::damaged) {
            t.damaged(d.h.seq);
            return;
        }
        t.intact(d.h.seq);
        const uint64_t now = now_ns();
        const uint64_t ns  = now > d.h.sent_ns ? now - d.h.sent_ns : 0;
        lat_line.add(ns);
        r.lat.add(ns);
    };
    steady::time_point drain_end = steady::time_point::max();
    for (;;) {
        ep.receive(take, POLL_MS);
        const counts c = t.now();
        tick.maybe(sent.load(std::memory_order_relaxed), c, &lat_line, false);
        if (done.load() && drain_end == steady::time_point::max()) {
            const double wait =
                std::min(RTT_DRAIN_MAX_S, std::max(RTT_DRAIN_MIN_S, 4e-9 * double(r.lat.max())));
            drain_end = steady::now()
                + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(wait));
        }
        // Every answer came, or the rest is not coming.
        if (done.load() && (c.received - c.duplicated >= sent.load() || steady::now() >= drain_end))
            break;
    }
    sender.join();
    t.finish(sent.load());
    r.f.seconds = send_seconds;
    r.f.sent    = sent.load();
    r.f.got     = t.now();
    r.f.rate_of = r.f.got.received;
    r.f.size    = o.size;
    r.f.drops   = total_drops.since_last(ep);
    r.sent_rate = send_seconds > 0 ? double(r.f.sent) / send_seconds : 0;
    r.loss      = loss_fraction(r.f.got.lost, r.f.sent);
    return r;
}

bool passes(const trial_result& r, const options& o)
{
    return r.f.sent > 0 && r.loss <= o.max_loss && r.f.got.damaged == 0;
}

uint16_t new_stream(uint16_t& next)
{
    return next++;
}

int run_rtt(const options& o, endpoint& ep, reporter& rep)
{
    uint16_t streams = static_cast<uint16_t>(now_ns() >> 10);
    trial_result r   = rtt_trial(o, ep, o.rate, new_stream(streams), &rep);
    r.f.lat          = &r.lat;
    rep.summary(r.f, {{"loss", fraction_json(r.loss)}}, "loss " + fraction_json(r.loss));
    return passes(r, o) ? 0 : 1;
}

int run_throughput(const options& o, endpoint& ep, reporter& rep)
{
    uint16_t streams = static_cast<uint16_t>(now_ns() >> 10);
    unsigned n       = 0;
    auto trial       = [&](double rate) {
        trial_result r = rtt_trial(o, ep, rate, new_stream(streams), nullptr);
        r.f.lat        = &r.lat;
        rep.trial(++n, rate, r.f, passes(r, o));
        return r;
    };
    // The first trial at the rate asked for, or as fast as it goes: if it
    // passes, that is the answer. Else search below what was offered,
    // starting at what came back.
    double best = 0, lo = 0, hi = 0;
    trial_result first = trial(o.rate);
    if (passes(first, o)) {
        best = o.rate > 0 ? o.rate : first.sent_rate;
    } else {
        hi = o.rate > 0 ? o.rate : first.sent_rate;
        double mid =
            first.f.seconds > 0 ? double(first.f.got.received - first.f.got.duplicated) / first.f.seconds : 0;
        if (mid <= 0 || mid >= hi)
            mid = hi / 2;
        while (!stopped() && n < MAX_TRIALS && hi - lo > SEARCH_STEP * hi && mid >= 1) {
            const trial_result r = trial(mid);
            if (passes(r, o)) {
                lo   = mid;
                best = mid;
            } else {
                hi = mid;
            }
            mid = (lo + hi) / 2;
        }
    }
    if (best <= 0 || stopped()) {
        figures f;
        f.size = o.size;
        rep.summary(f, {{"throughput_rate", "null"}}, best <= 0 ? "no rate passed" : "interrupted");
        return 1;
    }
    // The latency at that rate, with the usual lines.
    trial_result r    = rtt_trial(o, ep, best, new_stream(streams), &rep);
    r.f.lat           = &r.lat;
    const double gbps = best * double(o.size) * 8 / 1e9;
    char text[128];
    std::snprintf(text, sizeof(text), "throughput %.0f datagrams/s (%.3f Gbit/s) at loss <= %g", best, gbps,
        o.max_loss);
    char rate_json[32], gbps_json[32];
    std::snprintf(rate_json, sizeof(rate_json), "%.1f", best);
    std::snprintf(gbps_json, sizeof(gbps_json), "%.4f", gbps);
    rep.summary(r.f,
        {{"throughput_rate", rate_json}, {"throughput_gbps", gbps_json}, {"trials", std::to_string(n)},
            {"loss", fraction_json(r.loss)}},
        text);
    // The search found its rate: the latency trial's loss at that edge is
    // reported, not failed.
    return 0;
}

} // namespace

int run_mode(const options& o, endpoint& ep, reporter& rep)
{
    switch (o.what) {
        case mode::send: return run_send(o, ep, rep);
        case mode::recv: return run_recv(o, ep, rep);
        case mode::reflect: return run_reflect(o, ep, rep);
        case mode::rtt: return run_rtt(o, ep, rep);
        case mode::throughput: return run_throughput(o, ep, rep);
        case mode::host: break;
    }
    return 2;
}

}} // namespace ixo::linktest
