// The service queue alone, with plain threads as submitters and servicer.
// Threads that race run on CPUs of their own (race_cpus), and every test
// that waits on another thread ends in a failure line, not a hang
// (finish_guard).
#include "must_finish.hpp"
#include "race_cpus.hpp"
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <gtest/gtest.h>
#include <rte_cycles.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_pause.h>
#include <sched.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport::dpdk;

namespace {

// Lcore ids only these tests name queues after (no worker of other tests
// runs there); each test uses its own so that rings never clash.
constexpr unsigned SQ_LCORE_TIMEOUT  = 120;
constexpr unsigned SQ_LCORE_FULL     = 121;
constexpr unsigned SQ_LCORE_BUSY     = 122;
constexpr unsigned SQ_LCORE_DUP      = 123;
constexpr unsigned SQ_LCORE_PRODUCER = 124;
constexpr unsigned SQ_LCORE_FREE     = 125;
constexpr unsigned SQ_LCORE_ZERO     = 126;
constexpr unsigned SQ_LCORE_ARGS     = 127;

// How long a test here may take before it is failed as hung: a few hundred
// times what it takes, for a loaded machine and the ThreadSanitizer build.
constexpr int HANG_S = 60;

// Blocks allocated on the DPDK heap, all sockets together.
unsigned heap_allocs()
{
    unsigned total = 0;
    for (unsigned i = 0; i < rte_socket_count(); ++i) {
        struct rte_malloc_socket_stats stats;
        if (rte_malloc_get_socket_stats(rte_socket_id_by_idx(i), &stats) == 0)
            total += stats.alloc_count;
    }
    return total;
}

// Holds a request's mutex on another thread, as a submitter does between
// the enqueue and the wait, until released.
class mutex_holder
{
public:
    explicit mutex_holder(wait_req* req)
        : _thread([this, req] {
            std::lock_guard<std::mutex> lock(req->mutex);
            _held = true;
            while (!_release)
                sched_yield();
        })
    {
        while (!_held)
            sched_yield();
    }
    void release()
    {
        _release = true;
        if (_thread.joinable())
            _thread.join();
    }
    ~mutex_holder() { release(); }

private:
    std::atomic<bool> _held{false};
    std::atomic<bool> _release{false};
    std::thread _thread;
};

// The body of many_producers_one_servicer_lose_nothing for one ring depth:
// the producers and the servicer each on a CPU of its own.
void many_producers_one_servicer(size_t depth)
{
    const auto guard                = finish_guard::for_this_test(HANG_S);
    constexpr int PRODUCERS         = 4;
    constexpr int PER_PRODUCER      = 2000;
    constexpr auto REASON_INCREMENT = static_cast<wait_reason>(9);
    constexpr int SERVED            = 1; // the servicer's result
    service_queue servq(depth, SQ_LCORE_PRODUCER);
    const unsigned before = heap_allocs();
    const race_cpus cpus  = race_cpus::make(PRODUCERS + 1);

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> requeued{0};
    std::thread servicer = cpus.thread(PRODUCERS, [&] {
        while (!stop) {
            wait_req* req = servq.take();
            if (req == nullptr) {
                rte_pause();
                continue;
            }
            if (req->reason == REASON_INCREMENT) {
                ++*static_cast<int*>(req->data);
                req->result = SERVED;
                served.fetch_add(1);
            }
            int ret;
            while ((ret = servq.complete(req)) == -ENOBUFS) {
            }
            if (ret == -EAGAIN)
                requeued.fetch_add(1);
        }
    });

    std::vector<int> counts(PRODUCERS, 0);
    std::vector<int> failures(PRODUCERS, 0);
    std::vector<int> refusals(PRODUCERS, 0);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.push_back(cpus.thread(p, [&, p] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                wait_req* req = wait_req_create(REASON_INCREMENT, &counts[p]);
                if (req == nullptr) {
                    ++failures[p];
                    continue;
                }
                int ret;
                while ((ret = servq.submit(req, -1)) == -ENOBUFS) {
                    ++refusals[p];
                    sched_yield();
                }
                // The servicer's result, read as soon as submit returns.
                if (ret != 0 || !req->done || req->result != SERVED)
                    ++failures[p];
                wait_req_unref(req);
            }
        }));
    }
    for (std::thread& t : producers)
        t.join();
    stop = true;
    servicer.join();

    int refused = 0;
    for (int p = 0; p < PRODUCERS; ++p) {
        EXPECT_EQ(counts[p], PER_PRODUCER) << "producer " << p;
        EXPECT_EQ(failures[p], 0) << "producer " << p;
        refused += refusals[p];
    }
    // Each request is in the ring at most once: with room for one each, a
    // producer is never refused.
    if (depth > size_t(PRODUCERS)) {
        EXPECT_EQ(refused, 0) << "refused with room in the ring";
    }
    EXPECT_EQ(served.load(), PRODUCERS * PER_PRODUCER);
    EXPECT_EQ(servq.take(), nullptr);
    EXPECT_EQ(heap_allocs(), before);
    ::testing::Test::RecordProperty("requeued_at_depth_" + std::to_string(depth), requeued.load());
    ::testing::Test::RecordProperty("refused_at_depth_" + std::to_string(depth), refused);
}

} // namespace

TEST(service_queue, timed_out_request_lives_until_the_servicer_completes_it)
{
    const auto guard = finish_guard::for_this_test(HANG_S);
    service_queue servq(8, SQ_LCORE_TIMEOUT);
    const unsigned before = heap_allocs();
    wait_req* req         = wait_req_create(REASON_NONE, nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(heap_allocs(), before + 1);

    // Nobody serves the queue: a zero timeout cannot be met.
    EXPECT_EQ(servq.submit(req, 0), -ETIMEDOUT);
    EXPECT_EQ(req->refs.load(), 2);
    wait_req_unref(req);
    EXPECT_EQ(heap_allocs(), before + 1) << "the servicer's reference keeps it";

    ASSERT_EQ(servq.take(), req);
    EXPECT_EQ(servq.complete(req), 1);
    EXPECT_EQ(heap_allocs(), before) << "the servicer's completion frees it";
    EXPECT_EQ(servq.take(), nullptr);
}

// Arguments carried in the request (make_wait_req_with) are the servicer's
// to read and write for as long as it holds the request, whether or not its
// submitter still waits, and its submitter's to read back once done.
TEST(service_queue, arguments_in_the_request_stay_with_it)
{
    const auto guard = finish_guard::for_this_test(HANG_S);
    struct args_t
    {
        uint64_t in;
        int out;
    };
    service_queue servq(8, SQ_LCORE_ARGS);
    const unsigned before = heap_allocs();
    for (const bool submitter_stays : {true, false}) {
        SCOPED_TRACE(submitter_stays ? "the submitter keeps its reference" : "the submitter gave up");
        wait_req_ptr req = make_wait_req_with(REASON_FLOW_OPEN, args_t{0x1234, 0});
        ASSERT_TRUE(req);
        // Nobody serves the queue yet: the submitter times out at once.
        ASSERT_EQ(servq.submit(req.get(), 0), -ETIMEDOUT);
        wait_req_ptr kept = submitter_stays ? std::move(req) : wait_req_ptr();
        req.reset();

        wait_req* got = servq.take();
        ASSERT_NE(got, nullptr);
        auto* args = static_cast<args_t*>(got->data);
        EXPECT_EQ(args->in, 0x1234u);
        args->out = 7;
        ASSERT_EQ(servq.complete(got), 1);
        if (kept) {
            EXPECT_TRUE(kept->done);
            EXPECT_EQ(static_cast<const args_t*>(kept->data)->out, 7);
        }
    }
    EXPECT_EQ(heap_allocs(), before);
}

TEST(service_queue, completed_request_is_freed_by_its_creator)
{
    const auto guard = finish_guard::for_this_test(HANG_S);
    service_queue servq(8, SQ_LCORE_FREE);
    const unsigned before = heap_allocs();
    int counter           = 0;
    wait_req* req         = wait_req_create(REASON_ARP, &counter);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->reason, REASON_ARP);
    EXPECT_EQ(req->data, &counter);
    EXPECT_FALSE(req->done);
    EXPECT_EQ(req->refs.load(), 1);

    std::thread servicer([&] {
        wait_req* got;
        while ((got = servq.take()) == nullptr)
            sched_yield();
        ++*static_cast<int*>(got->data);
        got->result = -ENOENT;
        while (servq.complete(got) != 1) {
            while ((got = servq.take()) == nullptr)
                sched_yield();
        }
    });
    // A generous deadline that is not reached: 0 once done.
    EXPECT_EQ(servq.submit(req, 10 * 1000 * 1000), 0);
    servicer.join();
    EXPECT_TRUE(req->done);
    EXPECT_EQ(req->result, -ENOENT);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(req->refs.load(), 1);
    wait_req_unref(req);
    EXPECT_EQ(heap_allocs(), before);
}

TEST(service_queue, full_queue_refuses_at_once_and_restores_the_count)
{
    const auto guard = finish_guard::for_this_test(HANG_S);
    service_queue servq(8, SQ_LCORE_FULL);
    const unsigned before = heap_allocs();
    std::vector<wait_req*> queued;
    for (int i = 0; i < 7; ++i) {
        wait_req* req = wait_req_create(REASON_NONE, nullptr);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(servq.submit(req, 0), -ETIMEDOUT);
        queued.push_back(req);
    }

    wait_req* extra  = wait_req_create(REASON_NONE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Without a deadline, a refused submit must still return.
    EXPECT_EQ(servq.submit(extra, -1), -ENOBUFS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(extra->refs.load(), 1);
    EXPECT_FALSE(extra->done);

    // Once the servicer has taken one, there is room for one more, queued
    // last.
    ASSERT_EQ(servq.take(), queued.front());
    EXPECT_EQ(servq.complete(queued.front()), 1);
    wait_req_unref(queued.front());
    EXPECT_EQ(servq.submit(extra, 0), -ETIMEDOUT);
    EXPECT_EQ(servq.submit(extra, 0), -ENOBUFS) << "full again";
    queued.erase(queued.begin());
    queued.push_back(extra);

    for (wait_req* req : queued)
        wait_req_unref(req);
    for (wait_req* req : queued) {
        ASSERT_EQ(servq.take(), req) << "first in, first out";
        EXPECT_EQ(servq.complete(req), 1);
    }
    EXPECT_EQ(servq.take(), nullptr);
    EXPECT_EQ(heap_allocs(), before);
}

TEST(service_queue, busy_mutex_puts_the_request_back_as_none_or_reports_a_full_ring)
{
    const auto guard = finish_guard::for_this_test(HANG_S);
    service_queue servq(8, SQ_LCORE_BUSY);
    const unsigned before = heap_allocs();
    int counter           = 0;
    wait_req* req         = wait_req_create(REASON_XPORT_CONNECT, &counter);
    ASSERT_NE(req, nullptr);
    // Queued as submit does it: the servicer's reference, then the enqueue.
    wait_req_ref(req);
    ASSERT_EQ(servq.reinsert(req), 0);
    ASSERT_EQ(servq.take(), req);

    {
        mutex_holder submitter(req);
        EXPECT_EQ(servq.complete(req), -EAGAIN);
        EXPECT_FALSE(req->done);
        EXPECT_EQ(req->refs.load(), 2);
        ASSERT_EQ(servq.take(), req);
        EXPECT_EQ(req->reason, REASON_NONE) << "the work must not be done twice";

        // With the ring full as well, the request stays with the servicer.
        std::vector<wait_req*> fill;
        for (int i = 0; i < 7; ++i) {
            fill.push_back(wait_req_create(REASON_NONE, nullptr));
            ASSERT_EQ(servq.reinsert(fill.back()), 0);
        }
        req->reason = REASON_FLOW_OPEN;
        EXPECT_EQ(servq.complete(req), -ENOBUFS);
        EXPECT_EQ(req->reason, REASON_FLOW_OPEN);
        EXPECT_EQ(servq.reinsert(req), -ENOBUFS);
        for (wait_req* other : fill) {
            ASSERT_EQ(servq.take(), other);
            wait_req_unref(other);
        }
        submitter.release();
    }

    EXPECT_EQ(servq.complete(req), 1);
    EXPECT_TRUE(req->done);
    EXPECT_EQ(req->refs.load(), 1);
    wait_req_unref(req);
    EXPECT_EQ(heap_allocs(), before);
}

TEST(service_queue, ring_creation_failures_raise_the_queue_error)
{
    auto first = std::make_unique<service_queue>(8, SQ_LCORE_DUP);
    struct bad_case
    {
        const char* what;
        size_t depth;
        unsigned lcore;
    };
    const bad_case cases[] = {
        {"second queue for the same lcore (duplicate ring name)", 8, SQ_LCORE_DUP},
        {"depth that is not a power of two", 6, SQ_LCORE_DUP + 100},
    };
    for (const bad_case& c : cases) {
        try {
            service_queue second(c.depth, c.lcore);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ixo::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DPDK: Failed to create the service queue") << c.what;
        }
    }
    // The destructor frees the ring, and its name with it.
    first.reset();
    EXPECT_NO_THROW(service_queue again(8, SQ_LCORE_DUP));
}

// Many submitters against one servicer that works as an lcore does, each on
// a CPU of its own: every request is acted on exactly once and every
// submitter is woken, with room for all of them in the ring (no submit
// refused) and with a ring smaller than their number (submits refused and
// retried, requests put back into a full ring).
TEST(service_queue, many_producers_one_servicer_lose_nothing)
{
    for (const size_t depth : {size_t(32), size_t(4)}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        many_producers_one_servicer(depth);
    }
}

// A zero timeout against a servicer that runs but takes a few microseconds
// over each request (half the submitter's spin before it sleeps): the
// submitter gives up at once, as the deadline has passed, instead of
// spinning on until the servicer is done. Every request is still completed
// and freed later.
TEST(service_queue, zero_timeout_gives_up_at_once_against_a_running_servicer)
{
    const auto guard              = finish_guard::for_this_test(HANG_S);
    constexpr int SUBMITS         = 200;
    constexpr uint64_t SERVICE_US = SPIN_BEFORE_SLEEP_US / 2;
    service_queue servq(8, SQ_LCORE_ZERO);
    const unsigned before = heap_allocs();
    const race_cpus cpus  = race_cpus::make(2);
    std::atomic<bool> stop{false};
    std::thread servicer  = cpus.thread(1, [&] {
        while (!stop) {
            wait_req* req = servq.take();
            if (req == nullptr) {
                rte_pause();
                continue;
            }
            if (req->reason != REASON_NONE) // not yet served
                rte_delay_us_block(SERVICE_US);
            while (servq.complete(req) == -ENOBUFS) {
            }
        }
        // What is still queued once the submitter has stopped.
        while (wait_req* req = servq.take())
            servq.complete(req);
    });
    int completed         = 0;
    int timed_out         = 0;
    std::thread submitter = cpus.thread(0, [&] {
        for (int i = 0; i < SUBMITS; ++i) {
            wait_req* req = wait_req_create(REASON_ARP, nullptr);
            if (req == nullptr)
                continue;
            int ret;
            while ((ret = servq.submit(req, 0)) == -ENOBUFS)
                sched_yield();
            completed += ret == 0;
            timed_out += ret == -ETIMEDOUT;
            wait_req_unref(req);
        }
    });
    submitter.join();
    stop = true;
    servicer.join();
    EXPECT_EQ(completed + timed_out, SUBMITS);
    EXPECT_LT(completed, SUBMITS / 2) << "a zero timeout waited for the servicer";
    EXPECT_EQ(servq.take(), nullptr);
    EXPECT_EQ(heap_allocs(), before) << "every timed-out request freed by its completion";
}

}} // namespace ixo::test
