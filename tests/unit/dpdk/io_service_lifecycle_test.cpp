// The I/O service without NIC ports: launching, stopping, request dispatch,
// a worker that ends (at start or abnormally) and client ids.
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <dirent.h>
#include <rte_hash.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace ixo { namespace transport {

// Reaches the service's queue, client ids and worker for these tests.
struct io_service_test_peer
{
    static dpdk::service_queue& servq(dpdk_io_service& s) { return s._servq; }
    static uint16_t client_id(dpdk_io_service& s) { return s._get_unique_client_id(); }
    static void preset_ids(dpdk_io_service& s, uint16_t next, std::initializer_list<uint16_t> taken)
    {
        s._next_client_id = next;
        s._client_ids.insert(taken.begin(), taken.end());
    }
    static bool worker_done(dpdk_io_service& s) { return s._worker_done.load(); }

    // A service without ports ends its worker at once; this runs the same
    // worker again on the service's lcore without that check, so that the
    // request dispatch can be driven without a NIC.
    static void relaunch_without_ports(dpdk_io_service& s)
    {
        while (!s._worker_done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rte_eal_wait_lcore(s._lcore_id);
        s._stopped.store(false);
        s._worker_done.store(false);
        ASSERT_EQ(0, rte_eal_remote_launch(&run_without_ports, &s, s._lcore_id));
    }

private:
    static int run_without_ports(void* arg)
    {
        return static_cast<dpdk_io_service*>(arg)->_worker_main(false);
    }
};

}} // namespace ixo::transport

using namespace ixo::transport;
using ixo::transport::dpdk::wait_req;

namespace {

constexpr unsigned TEST_LCORE = 1;
constexpr size_t DEPTH        = 32;

// Runs fn on another thread; a hang is reported and ends the test program,
// which could not go on with a thread stuck in the service.
void must_finish(const char* what, std::function<void()> fn, int seconds = 5)
{
    auto done = std::async(std::launch::async, std::move(fn));
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: %s did not finish within %d s\n", what, seconds);
        std::_Exit(1);
    }
    done.get();
}

bool eventually(std::function<bool()> cond, int ms = 2000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::atomic<bool> spinner_go{false};
int spinner(void*)
{
    while (!spinner_go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// A service whose worker serves requests without ports.
dpdk_io_service::sptr make_dispatching_service()
{
    auto s = dpdk_io_service::make(TEST_LCORE, {}, DEPTH);
    io_service_test_peer::relaunch_without_ports(*s);
    return s;
}

// Whether a thread of this process has the name.
bool thread_named(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return false;
    bool found = false;
    while (struct dirent* e = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found = true;
    }
    closedir(dir);
    return found;
}

std::string raised_text(std::function<void()> fn)
{
    try {
        fn();
    } catch (const ixo::runtime_error& e) {
        return e.what();
    }
    return "(nothing raised)";
}

} // namespace

TEST(io_service_lifecycle, launch_refused_where_no_worker_can_run)
{
    // An lcore that runs something else.
    spinner_go = false;
    ASSERT_EQ(0, rte_eal_remote_launch(&spinner, nullptr, TEST_LCORE));
    EXPECT_EQ("DPDK: I/O service cannot launch on busy lcore",
        raised_text([] { dpdk_io_service::make(TEST_LCORE, {}, DEPTH); }));
    spinner_go = true;
    rte_eal_wait_lcore(TEST_LCORE);

    // The main lcore runs the caller.
    EXPECT_EQ("DPDK: I/O service cannot launch on busy lcore",
        raised_text([] { dpdk_io_service::make(rte_get_main_lcore(), {}, DEPTH); }));
    // An lcore the EAL does not run.
    EXPECT_EQ("DPDK: I/O service cannot launch on lcore 100: not an EAL lcore",
        raised_text([] { dpdk_io_service::make(100, {}, DEPTH); }));

    // The refusals left nothing behind (the queue's ring name is free again).
    must_finish("make and destroy after refusals", [] {
        auto s = dpdk_io_service::make(TEST_LCORE, {}, DEPTH);
        s.reset();
    });
}

TEST(io_service_lifecycle, service_without_ports_strands_no_requester)
{
    auto s = dpdk_io_service::make(TEST_LCORE, {}, DEPTH);
    ASSERT_TRUE(eventually([&] { return !s->is_running(); }));

    // A request queued behind the stopped worker's back.
    wait_req* queued = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
    ASSERT_NE(nullptr, queued);
    EXPECT_EQ(-ETIMEDOUT, io_service_test_peer::servq(*s).submit(queued, 1000));

    // The service's own submissions learn at once that nobody serves them.
    wait_req* req = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
    ASSERT_NE(nullptr, req);
    must_finish("_submit_wait on a stopped service",
        [&] { EXPECT_EQ(-ENODEV, s->_submit_wait(req, -1)); });
    EXPECT_EQ(1, req->refs.load());
    dpdk::wait_req_unref(req);

    // Destruction does not wait for a worker that is gone, and completes
    // what was left queued so that it is freed.
    must_finish("destroying a stopped service", [&] { s.reset(); });
    EXPECT_TRUE(queued->done);
    EXPECT_EQ(-ENODEV, queued->result);
    EXPECT_EQ(1, queued->refs.load());
    dpdk::wait_req_unref(queued);

    // The lcore is free for the next service straight away.
    must_finish("make after destroy", [] { dpdk_io_service::make(TEST_LCORE, {}, DEPTH).reset(); });
}

TEST(io_service_lifecycle, dispatch_completes_requests_and_stops_on_termination)
{
    auto s = make_dispatching_service();
    for (uint32_t reason : {uint32_t(dpdk::REASON_NONE), uint32_t(9), uint32_t(1000)}) {
        // Unknown reasons are logged and completed like REASON_NONE.
        wait_req* req = dpdk::wait_req_create(static_cast<dpdk::wait_reason>(reason), nullptr);
        ASSERT_NE(nullptr, req);
        must_finish("a request", [&] { EXPECT_EQ(0, s->_submit_wait(req, -1)) << reason; });
        EXPECT_TRUE(req->done);
        EXPECT_EQ(0, req->result);
        // The worker drops its reference just after waking the submitter.
        EXPECT_TRUE(eventually([&] { return req->refs.load() == 1; })) << "the worker's reference";
        dpdk::wait_req_unref(req);
    }
    // Send sides have no flow: their flow requests complete at once.
    dpdk::flow_args args{nullptr, false};
    for (auto reason : {dpdk::REASON_FLOW_OPEN, dpdk::REASON_FLOW_CLOSE}) {
        wait_req* req = dpdk::wait_req_create(reason, &args);
        must_finish("a send-side flow request", [&] { EXPECT_EQ(0, s->_submit_wait(req, -1)); });
        dpdk::wait_req_unref(req);
    }
    EXPECT_TRUE(s->is_running());
    must_finish("destroying a running service", [&] { s.reset(); });
}

TEST(io_service_lifecycle, worker_thread_and_receive_table_are_named_after_the_lcore)
{
    auto s = dpdk_io_service::make(3, {}, DEPTH);
    io_service_test_peer::relaunch_without_ports(*s);
    EXPECT_TRUE(eventually([] { return rte_hash_find_existing("rx-tbl_3") != nullptr; }));
    EXPECT_TRUE(eventually([] { return thread_named("dpdk-io_3"); }));
    must_finish("destroying the service", [&] { s.reset(); });
    EXPECT_EQ(nullptr, rte_hash_find_existing("rx-tbl_3")) << "the receive table was freed";
}

TEST(io_service_lifecycle, termination_put_back_is_completed_before_the_worker_ends)
{
    auto s        = make_dispatching_service();
    wait_req* req = dpdk::wait_req_create(dpdk::REASON_LCORE_TERM, nullptr);
    ASSERT_NE(nullptr, req);
    {
        // Queue it the way submit does, but keep holding its mutex: the
        // worker can only put it back (-EAGAIN, as REASON_NONE).
        std::unique_lock<std::mutex> lock(req->mutex);
        dpdk::wait_req_ref(req);
        req->done = false;
        ASSERT_EQ(0, io_service_test_peer::servq(*s).reinsert(req));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(dpdk::REASON_NONE, req->reason) << "the worker has put it back";
        EXPECT_FALSE(io_service_test_peer::worker_done(*s)) << "the worker must not end yet";
        // Waiting releases the mutex; now the worker can complete it.
        EXPECT_TRUE(req->cond.wait_for(lock, std::chrono::seconds(5), [&] { return req->done; }));
    }
    EXPECT_TRUE(eventually([&] { return io_service_test_peer::worker_done(*s); }));
    EXPECT_FALSE(s->is_running());
    EXPECT_EQ(1, req->refs.load());
    dpdk::wait_req_unref(req);
    must_finish("destroying the stopped service", [&] { s.reset(); });
}

TEST(io_service_lifecycle, worker_that_raises_stops_and_wakes_its_requesters)
{
    auto s = make_dispatching_service();
    // A client's standing request has no business in the queue: the worker
    // raises on it and ends.
    wait_req* standing = dpdk::wait_req_create(dpdk::REASON_RX, nullptr);
    ASSERT_NE(nullptr, standing);
    must_finish("a refused request", [&] { EXPECT_EQ(-ECANCELED, s->_submit_wait(standing, -1)); });
    EXPECT_FALSE(s->is_running());
    EXPECT_TRUE(eventually([&] { return io_service_test_peer::worker_done(*s); }));
    dpdk::wait_req_unref(standing);

    wait_req* later = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
    must_finish("a later request", [&] { EXPECT_EQ(-ENODEV, s->_submit_wait(later, -1)); });
    dpdk::wait_req_unref(later);
    must_finish("destroying the stopped service", [&] { s.reset(); });
}

TEST(io_service_lifecycle, request_the_dying_worker_could_not_complete_is_not_lost)
{
    auto s = make_dispatching_service();
    // The worker raises on this request while its submitter still holds the
    // mutex, so it can only put it back.
    wait_req* req = dpdk::wait_req_create(dpdk::REASON_RX, nullptr);
    {
        std::lock_guard<std::mutex> lock(req->mutex);
        dpdk::wait_req_ref(req);
        req->done = false;
        ASSERT_EQ(0, io_service_test_peer::servq(*s).reinsert(req));
        EXPECT_TRUE(eventually([&] { return io_service_test_peer::worker_done(*s); }));
    }
    EXPECT_FALSE(req->done);
    must_finish("destroying the stopped service", [&] { s.reset(); });
    EXPECT_TRUE(req->done);
    EXPECT_EQ(1, req->refs.load()) << "the servicer's reference was dropped";
    dpdk::wait_req_unref(req);
}

TEST(io_service_lifecycle, client_ids)
{
    auto s = dpdk_io_service::make(TEST_LCORE, {}, DEPTH);
    // The search skips taken ids and wraps from 65535 to 0.
    io_service_test_peer::preset_ids(*s, 65534, {65535, 0, 2});
    EXPECT_EQ(65534, io_service_test_peer::client_id(*s));
    EXPECT_EQ(1, io_service_test_peer::client_id(*s));
    EXPECT_EQ(3, io_service_test_peer::client_id(*s));

    // 2048 over the service's lifetime, preset ones included.
    std::set<uint16_t> seen = {65534, 65535, 0, 1, 2, 3};
    while (seen.size() < dpdk_io_service::MAX_CLIENTS)
        EXPECT_TRUE(seen.insert(io_service_test_peer::client_id(*s)).second);
    EXPECT_EQ("DPDK::IO_SERVICE: Exceeded maximum number of clients",
        raised_text([&] { io_service_test_peer::client_id(*s); }));
    must_finish("destroying the service", [&] { s.reset(); });
}
