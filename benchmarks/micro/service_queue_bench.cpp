// Round trip of one request from a requesting thread to a busy-polling
// servicer lcore and back: through the service queue (wait_req, ring,
// try-lock completion with requeue), against the bare mechanisms underneath
// it between the same two threads, each on a leased CPU (main.cpp). Every
// sample is timed with the TSC; every service-queue run also measures the
// pure spin round trip between the two CPUs (a cache line there and back),
// the floor it is judged against, in the same run.
#include "common/sample_stats.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include <benchmark/benchmark.h>
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <rte_cycles.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_pause.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ixo { namespace bench {

using namespace ixo::transport::dpdk;

namespace {

// Lcore of the servicer (see main.cpp).
constexpr unsigned SERVICER_LCORE = 1;
// Depth of the I/O service's queue.
constexpr size_t QUEUE_DEPTH = 32;
// Round trips per run: enough samples for a stable p99 with wake-ups of
// about 60 us (about a second per run).
constexpr int ROUND_TRIPS = 20000;
// Spin round trips measured around a run with a busy servicer.
constexpr int SPIN_SAMPLES = 2000;

// Slices of the interleaved runs: each gives one ratio from samples taken
// within a few hundred microseconds of each other, so that both figures of
// a ratio come from the same round-trip mode of the machine.
constexpr size_t SLICE = 100;
// Slices whose spin round trip p50 is at least this are "far" (the
// cross-core round trip here is bimodal: about 130 vs 540 ns).
constexpr double FAR_RTT_NS = 300;

// A request handed over without any queue: the requester sleeps on the
// condition variable until the servicer has set done.
struct bare_req
{
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
};

// The servicer: polls the service queue, the bare slot and the spin flag
// in turn, like a worker pass, until stopped.
struct servicer
{
    service_queue queue{QUEUE_DEPTH, SERVICER_LCORE};
    std::atomic<bare_req*> bare_slot{nullptr};
    // Bare hand-off completed with try_lock, retried every pass, as
    // service_queue::complete does (without the requeue).
    std::atomic<bare_req*> trylock_slot{nullptr};
    bare_req* trylock_pending = nullptr;
    std::atomic<uint64_t> spin_ping{0};
    std::atomic<uint64_t> spin_pong{0};
    std::atomic<bool> stop{false};
    // complete() calls that found the submitter still holding the mutex and
    // put the request back (-EAGAIN); written by the servicer only.
    std::atomic<uint64_t> requeues{0};
    // Busy time of every pass before the servicer looks at its queue and
    // slots, as a worker spends polling its ports.
    std::atomic<uint64_t> pass_cycles{0};

    static int run(void* arg)
    {
        static_cast<servicer*>(arg)->loop();
        return 0;
    }

    template <typename Queue, typename Req>
    void serve(Queue& q, Req* req)
    {
        if (req->reason == ixo::transport::dpdk::REASON_FLOW_OPEN) {
            // What the worker does for a send side's attach: read the
            // request's arguments and complete it.
            const auto* args = static_cast<const flow_args*>(req->data);
            req->result      = args->link == nullptr && args->is_recv ? -EINVAL : 0;
        }
        // REASON_NONE (put back by complete): only complete.
        int rc;
        while ((rc = q.complete(req)) == -ENOBUFS) {
        }
        if (rc == -EAGAIN)
            requeues.store(requeues.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    void loop()
    {
        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t pass = pass_cycles.load(std::memory_order_relaxed);
            if (pass != 0) {
                const uint64_t until = rte_rdtsc() + pass;
                while (rte_rdtsc() < until)
                    rte_pause();
            }
            if (wait_req* req = queue.take())
                serve(queue, req);
            if (bare_slot.load(std::memory_order_relaxed) != nullptr) {
                bare_req* b = bare_slot.exchange(nullptr, std::memory_order_acquire);
                std::lock_guard<std::mutex> lock(b->mutex);
                b->done = true;
                b->cond.notify_one();
            }
            if (trylock_pending == nullptr && trylock_slot.load(std::memory_order_relaxed) != nullptr)
                trylock_pending = trylock_slot.exchange(nullptr, std::memory_order_acquire);
            if (trylock_pending != nullptr && trylock_pending->mutex.try_lock()) {
                trylock_pending->done = true;
                trylock_pending->cond.notify_one();
                trylock_pending->mutex.unlock();
                trylock_pending = nullptr;
            }
            const uint64_t ping = spin_ping.load(std::memory_order_acquire);
            if (ping != spin_pong.load(std::memory_order_relaxed))
                spin_pong.store(ping, std::memory_order_release);
        }
    }
};

// The servicer lcore for the whole program: started by the first benchmark
// that needs it, stopped by stop_servicer while the EAL still exists (its
// queue's ring lives in DPDK memory).
servicer* the_servicer_ptr = nullptr;

servicer& the_servicer()
{
    if (the_servicer_ptr == nullptr) {
        the_servicer_ptr = new servicer;
        if (rte_eal_remote_launch(&servicer::run, the_servicer_ptr, SERVICER_LCORE) != 0)
            throw std::runtime_error("the servicer lcore is busy");
    }
    return *the_servicer_ptr;
}

// Samples are TSC cycles; counters are ns.
void report(benchmark::State& state, std::vector<double>& cycles, const std::string& prefix = "")
{
    const double ns_per_cycle         = 1e9 / static_cast<double>(rte_get_tsc_hz());
    const percentiles p               = compute_percentiles(cycles);
    state.counters[prefix + "p50_ns"] = p.p50 * ns_per_cycle;
    state.counters[prefix + "p99_ns"] = p.p99 * ns_per_cycle;
    state.counters[prefix + "max_ns"] = p.max * ns_per_cycle;
}

// Median of a slice of samples (sorts its copy).
double slice_p50(std::vector<double>::const_iterator first, size_t n)
{
    std::vector<double> v(first, first + static_cast<std::ptrdiff_t>(n));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
    return v[n / 2];
}

// Ratios of num's p50 to den's p50 taken slice by slice over samples
// interleaved one by one (the same index is the same moment), as counters
// NAME_ratio (median over the slices), NAME_ratio_lo and _hi (10th and 90th
// percentile over them) and NAME_ratio_close and _far (median over the
// slices whose spin round trip was close or far; 0 when there was none).
void report_slice_ratios(benchmark::State& state,
    const std::string& name,
    const std::vector<double>& num,
    const std::vector<double>& den,
    const std::vector<double>& spin)
{
    const double ns_per_cycle = 1e9 / static_cast<double>(rte_get_tsc_hz());
    std::vector<double> all, close, far;
    for (size_t i = 0; i + SLICE <= num.size() && i + SLICE <= den.size() && i + SLICE <= spin.size();
         i += SLICE) {
        const double r = slice_p50(num.begin() + i, SLICE) / slice_p50(den.begin() + i, SLICE);
        all.push_back(r);
        (slice_p50(spin.begin() + i, SLICE) * ns_per_cycle < FAR_RTT_NS ? close : far).push_back(r);
    }
    if (all.empty())
        return;
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
        return all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))];
    };
    state.counters[name + "_ratio"]       = at(0.5);
    state.counters[name + "_ratio_lo"]    = at(0.1);
    state.counters[name + "_ratio_hi"]    = at(0.9);
    state.counters[name + "_ratio_close"] = median(close);
    state.counters[name + "_ratio_far"]   = median(far);
    state.counters["far_slices_share"]    = static_cast<double>(far.size()) / static_cast<double>(all.size());
}

// One cache line to the servicer and back, in cycles.
double spin_once(servicer& s)
{
    const uint64_t t0 = rte_rdtsc();
    const uint64_t n  = s.spin_ping.load(std::memory_order_relaxed) + 1;
    s.spin_ping.store(n, std::memory_order_release);
    while (s.spin_pong.load(std::memory_order_acquire) != n)
        rte_pause();
    return static_cast<double>(rte_rdtsc() - t0);
}

// Spin round trips with the servicer idle; the first waits out a pass the
// servicer may still be in.
void spin_block(servicer& s, std::vector<double>& cycles)
{
    s.pass_cycles.store(0);
    spin_once(s);
    for (int i = 0; i < SPIN_SAMPLES; ++i)
        cycles.push_back(spin_once(s));
}

// One slice of an interleaved run: a round trip that is not counted (it
// waits out what the servicer still does for the one before, such as the
// tail of a completion, so that every counted sample follows one of its own
// kind), then SLICE counted ones.
template <typename Once>
void slice(std::vector<double>& cycles, Once once)
{
    once();
    for (size_t i = 0; i < SLICE; ++i)
        cycles.push_back(once());
}

// A timed round trip of req through the queue, in cycles; -1 when it
// failed.
double queue_once(servicer& s, wait_req* req)
{
    // Written afresh, as the creator of each attach's request writes them.
    req->reason                         = ixo::transport::dpdk::REASON_FLOW_OPEN;
    *static_cast<flow_args*>(req->data) = flow_args{nullptr, false};
    const uint64_t t0                   = rte_rdtsc();
    const int rc                        = s.queue.submit(req, -1);
    const uint64_t t1                   = rte_rdtsc();
    return rc != 0 || req->result != 0 ? -1.0 : static_cast<double>(t1 - t0);
}

bool any_failed(const std::vector<double>& cycles)
{
    return std::any_of(cycles.begin(), cycles.end(), [](double c) { return c < 0; });
}

} // namespace

void stop_servicer()
{
    if (the_servicer_ptr == nullptr)
        return;
    the_servicer_ptr->stop.store(true);
    rte_eal_wait_lcore(SERVICER_LCORE);
    delete the_servicer_ptr;
    the_servicer_ptr = nullptr;
}

// An attach-sized request (REASON_FLOW_OPEN with its flow_args) submitted
// without timeout, served and completed by the servicer. range(0): busy
// nanoseconds of every servicer pass, as a worker polling its ports (0: a
// servicer that does nothing else). Also the spin round trip of the run
// (rtt_*): on an idle servicer in slices alternating with slices of
// requests, and rtt_ratio* the ratios of the two taken slice by slice; on a
// busy one in blocks around the requests.
void BM_service_queue_round_trip(benchmark::State& state)
{
    servicer& s              = the_servicer();
    const uint64_t pass      = static_cast<uint64_t>(state.range(0)) * rte_get_tsc_hz() / 1000000000u;
    const uint64_t requeues0 = s.requeues.load();
    // The attach's request, its arguments in it (as the I/O service makes it).
    wait_req_ptr owner =
        make_wait_req_with(ixo::transport::dpdk::REASON_FLOW_OPEN, flow_args{nullptr, false});
    wait_req* req = owner.get();
    if (req == nullptr) {
        state.SkipWithError("no DPDK heap for the request");
        return;
    }
    std::vector<double> cycles, spin;
    cycles.reserve(ROUND_TRIPS);
    spin.reserve(pass == 0 ? ROUND_TRIPS : 2 * SPIN_SAMPLES);
    const auto once = [&] { return queue_once(s, req); };
    if (pass == 0) {
        // Iterations of SLICE requests each, after a slice of spins.
        for (auto _ : state) {
            slice(spin, [&] { return spin_once(s); });
            slice(cycles, once);
        }
    } else {
        spin_block(s, spin);
        s.pass_cycles.store(pass);
        for (auto _ : state)
            cycles.push_back(once());
        s.pass_cycles.store(0);
        spin_block(s, spin);
    }
    owner.reset();
    if (any_failed(cycles)) {
        state.SkipWithError("request failed");
        return;
    }
    state.counters["requeues_per_op"] =
        static_cast<double>(s.requeues.load() - requeues0) / static_cast<double>(cycles.size());
    state.counters["pass_ns"] = static_cast<double>(state.range(0));
    report(state, cycles);
    report(state, spin, "rtt_");
    if (pass == 0)
        report_slice_ratios(state, "rtt", cycles, spin, spin);
}
// Idle: iterations of one slice of spins and one of requests. 5 us: a
// worker pass that polls its ports and serves its clients.
BENCHMARK(BM_service_queue_round_trip)->Arg(0)->Iterations(ROUND_TRIPS / SLICE)->UseRealTime();
BENCHMARK(BM_service_queue_round_trip)->Arg(5000)->Iterations(ROUND_TRIPS)->UseRealTime();

// The same two threads with a bare hand-off: a pointer slot the servicer
// polls, and the mutex and condition variable the requester sleeps on.
// Round trips through one of the servicer's bare slots: the requester sleeps
// on its condition variable until the servicer completes the request.
template <typename Slot>
void bare_round_trips(benchmark::State& state, Slot& slot)
{
    bare_req req;
    std::vector<double> cycles;
    cycles.reserve(ROUND_TRIPS);
    for (auto _ : state) {
        const uint64_t t0 = rte_rdtsc();
        {
            std::unique_lock<std::mutex> lock(req.mutex);
            req.done = false;
            slot.store(&req, std::memory_order_release);
            req.cond.wait(lock, [&] { return req.done; });
        }
        cycles.push_back(static_cast<double>(rte_rdtsc() - t0));
    }
    report(state, cycles);
}

void BM_bare_handoff_round_trip(benchmark::State& state)
{
    bare_round_trips(state, the_servicer().bare_slot);
}
BENCHMARK(BM_bare_handoff_round_trip)->Iterations(ROUND_TRIPS)->UseRealTime();

// The bare hand-off, completed the way the service queue completes: the
// servicer only try-locks the request's mutex and tries again on its next
// pass while the requester still holds it.
void BM_bare_trylock_round_trip(benchmark::State& state)
{
    bare_round_trips(state, the_servicer().trylock_slot);
}
BENCHMARK(BM_bare_trylock_round_trip)->Iterations(ROUND_TRIPS)->UseRealTime();

// The same two threads with neither side sleeping: the cost of moving a
// cache line there and back, i.e. the part of a round trip that is not the
// wake-up.
void BM_spin_round_trip(benchmark::State& state)
{
    servicer& s = the_servicer();
    std::vector<double> cycles;
    cycles.reserve(ROUND_TRIPS);
    for (auto _ : state)
        cycles.push_back(spin_once(s));
    report(state, cycles);
}
BENCHMARK(BM_spin_round_trip)->Iterations(ROUND_TRIPS)->UseRealTime();

}} // namespace ixo::bench
