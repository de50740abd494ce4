// The I/O service without NIC ports: launching, stopping, request dispatch,
// a worker that ends (at start or abnormally) and client ids.
#include "io_service_peer.hpp"
#include "transport/arp/arp_query.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/client_id_pool.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "must_finish.hpp"
#include "wait_until.hpp"
#include "worker_stepper.hpp"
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
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace ixo { namespace test {

using namespace ixo::transport;
using ixo::transport::dpdk::wait_req;

namespace {

constexpr unsigned TEST_LCORE = 1;
constexpr size_t DEPTH        = 32;

std::atomic<bool> spinner_go{false};
int spinner(void*)
{
    while (!spinner_go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// A service without ports whose passes the test runs.
std::unique_ptr<worker_stepper> make_stepped_service()
{
    return std::make_unique<worker_stepper>(TEST_LCORE, std::vector<dpdk::dpdk_port*>{}, DEPTH);
}

// Runs passes until the worker ends; false if it is still running after ms.
bool step_until_ended(worker_stepper& w, int ms = 2000)
{
    return wait_until([&] { return !w.step(); }, ms);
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
        raised_text([] { dpdk_io_service::make(dpdk::dpdk_ctx::get(), TEST_LCORE, {}, DEPTH); }));
    spinner_go = true;
    rte_eal_wait_lcore(TEST_LCORE);

    // The main lcore runs the caller.
    EXPECT_EQ("DPDK: I/O service cannot launch on busy lcore",
        raised_text([] { dpdk_io_service::make(dpdk::dpdk_ctx::get(), rte_get_main_lcore(), {}, DEPTH); }));
    // An lcore the EAL does not run.
    EXPECT_EQ("DPDK: I/O service cannot launch on lcore 100: not an EAL lcore",
        raised_text([] { dpdk_io_service::make(dpdk::dpdk_ctx::get(), 100, {}, DEPTH); }));

    // The refusals left nothing behind (the queue's ring name is free again).
    must_finish("make and destroy after refusals", [] {
        auto s = dpdk_io_service::make(dpdk::dpdk_ctx::get(), TEST_LCORE, {}, DEPTH);
        s.reset();
    });
}

TEST(io_service_lifecycle, service_without_ports_strands_no_requester)
{
    auto s = dpdk_io_service::make(dpdk::dpdk_ctx::get(), TEST_LCORE, {}, DEPTH);
    ASSERT_TRUE(wait_until([&] { return !s->is_running(); }, 2000));

    // A request queued behind the stopped worker's back.
    wait_req* queued = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
    ASSERT_NE(nullptr, queued);
    EXPECT_EQ(-ETIMEDOUT, transport::io_service_test_peer::servq(*s).submit(queued, 1000));

    // The service's own submissions learn at once that nobody serves them.
    wait_req* req = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
    ASSERT_NE(nullptr, req);
    must_finish("_submit_wait on a stopped service",
        [&] { EXPECT_EQ(-ENODEV, transport::io_service_test_peer::submit_wait(*s, req, -1)); });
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
    must_finish("make after destroy",
        [] { dpdk_io_service::make(dpdk::dpdk_ctx::get(), TEST_LCORE, {}, DEPTH).reset(); });
}

TEST(io_service_lifecycle, dispatch_completes_requests_and_stops_on_termination)
{
    auto w             = make_stepped_service();
    dpdk_io_service& s = w->service();
    for (uint32_t reason : {uint32_t(dpdk::REASON_NONE), uint32_t(9), uint32_t(1000)}) {
        // Unknown reasons are logged and completed like REASON_NONE.
        wait_req* req = dpdk::wait_req_create(static_cast<dpdk::wait_reason>(reason), nullptr);
        ASSERT_NE(nullptr, req);
        w->serve_while("a request",
            [&] { EXPECT_EQ(0, transport::io_service_test_peer::submit_wait(s, req, -1)) << reason; });
        EXPECT_TRUE(req->done);
        EXPECT_EQ(0, req->result);
        // The worker drops its reference just after waking the submitter.
        EXPECT_TRUE(wait_until([&] { return req->refs.load() == 1; }, 2000)) << "the worker's reference";
        dpdk::wait_req_unref(req);
    }
    // Send sides have no flow: their flow requests complete at once.
    dpdk::flow_args args{nullptr, false};
    for (auto reason : {dpdk::REASON_FLOW_OPEN, dpdk::REASON_FLOW_CLOSE}) {
        wait_req* req = dpdk::wait_req_create(reason, &args);
        w->serve_while("a send-side flow request",
            [&] { EXPECT_EQ(0, transport::io_service_test_peer::submit_wait(s, req, -1)); });
        dpdk::wait_req_unref(req);
    }
    EXPECT_TRUE(s.is_running());
    // Termination ends the passes: the last one returns false.
    w->serve_while("stopping a running service", [&] { s.stop(); });
    EXPECT_FALSE(s.is_running());
    EXPECT_EQ(dpdk::worker_state::done, s.state());
    EXPECT_FALSE(s.poll_once()) << "a stopped worker stays stopped";
    must_finish("destroying the stopped service", [&] { w.reset(); });
}

TEST(io_service_lifecycle, requests_beyond_one_pass_wait_for_the_next)
{
    // A queue deep enough for 40: the first pass serves 32, the next the rest.
    worker_stepper w(TEST_LCORE, {}, 64);
    dpdk_io_service& s = w.service();
    w.step();
    std::vector<wait_req*> reqs;
    for (unsigned i = 0; i < 40; ++i) {
        wait_req* req = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
        ASSERT_NE(nullptr, req);
        dpdk::wait_req_ref(req); // the servicer's, as submit takes it
        ASSERT_EQ(0, transport::io_service_test_peer::servq(s).reinsert(req));
        reqs.push_back(req);
    }
    auto served = [&] {
        unsigned n = 0;
        for (wait_req* req : reqs)
            n += req->done ? 1 : 0;
        return n;
    };
    w.step();
    EXPECT_EQ(dpdk_io_service::REQUESTS_PER_PASS, served());
    w.step();
    EXPECT_EQ(40u, served());
    for (wait_req* req : reqs)
        dpdk::wait_req_unref(req);
}

TEST(io_service_lifecycle, worker_thread_and_receive_table_are_named_after_the_lcore)
{
    auto w = std::make_unique<worker_stepper>(3, std::vector<dpdk::dpdk_port*>{}, DEPTH);
    w->run_on_lcore(3);
    EXPECT_TRUE(wait_until([] { return rte_hash_find_existing("rx-tbl_3") != nullptr; }, 2000));
    EXPECT_TRUE(wait_until([] { return thread_named("dpdk-io_3"); }, 2000));
    must_finish("destroying the service", [&] { w.reset(); });
    EXPECT_EQ(WAIT, rte_eal_get_lcore_state(3)) << "the lcore is free again";
    EXPECT_EQ(nullptr, rte_hash_find_existing("rx-tbl_3")) << "the receive table was freed";
}

TEST(io_service_lifecycle, termination_put_back_is_completed_before_the_worker_ends)
{
    const auto guard   = finish_guard::for_this_test(60);
    auto w             = make_stepped_service();
    dpdk_io_service& s = w->service();
    w->step();
    wait_req* req = dpdk::wait_req_create(dpdk::REASON_LCORE_TERM, nullptr);
    ASSERT_NE(nullptr, req);
    // Queued the way submit does, but its submitter keeps holding the mutex:
    // the worker can only put it back (-EAGAIN, as REASON_NONE).
    std::promise<void> queued, looked;
    bool woken = false;
    std::thread submitter([&] {
        std::unique_lock<std::mutex> lock(req->mutex);
        dpdk::wait_req_ref(req);
        req->done = false;
        ASSERT_EQ(0, transport::io_service_test_peer::servq(s).reinsert(req));
        queued.set_value();
        looked.get_future().wait();
        // Waiting releases the mutex; now the worker can complete it.
        woken = req->cond.wait_for(lock, std::chrono::seconds(5), [&] { return req->done.load(); });
    });
    queued.get_future().wait();
    w->step(3);
    EXPECT_EQ(dpdk::REASON_NONE, req->reason) << "the worker has put it back";
    EXPECT_TRUE(s.is_running()) << "the worker must not end yet";
    looked.set_value();
    EXPECT_TRUE(step_until_ended(*w));
    submitter.join();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(s.is_running());
    EXPECT_EQ(1, req->refs.load());
    dpdk::wait_req_unref(req);
    must_finish("destroying the stopped service", [&] { w.reset(); });
}

TEST(io_service_lifecycle, worker_that_raises_stops_and_wakes_its_requesters)
{
    auto w             = make_stepped_service();
    dpdk_io_service& s = w->service();
    // A client's standing request has no business in the queue: the worker
    // raises on it and ends.
    wait_req* standing = dpdk::wait_req_create(dpdk::REASON_RX, nullptr);
    ASSERT_NE(nullptr, standing);
    w->serve_while("a refused request",
        [&] { EXPECT_EQ(-ECANCELED, transport::io_service_test_peer::submit_wait(s, standing, -1)); });
    EXPECT_FALSE(s.is_running());
    EXPECT_EQ(dpdk::worker_state::done, s.state());
    dpdk::wait_req_unref(standing);

    wait_req* later = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
    w->serve_while("a later request",
        [&] { EXPECT_EQ(-ENODEV, transport::io_service_test_peer::submit_wait(s, later, -1)); });
    dpdk::wait_req_unref(later);
    must_finish("destroying the stopped service", [&] { w.reset(); });
}

TEST(io_service_lifecycle, request_the_dying_worker_could_not_complete_is_not_lost)
{
    auto w             = make_stepped_service();
    dpdk_io_service& s = w->service();
    w->step();
    // The worker raises on this request while its submitter still holds the
    // mutex, so it can only put it back.
    wait_req* req = dpdk::wait_req_create(dpdk::REASON_RX, nullptr);
    {
        std::lock_guard<std::mutex> lock(req->mutex);
        dpdk::wait_req_ref(req);
        req->done = false;
        ASSERT_EQ(0, transport::io_service_test_peer::servq(s).reinsert(req));
        EXPECT_TRUE(step_until_ended(*w));
        EXPECT_EQ(dpdk::worker_state::done, s.state());
    }
    EXPECT_FALSE(req->done);
    must_finish("destroying the stopped service", [&] { w.reset(); });
    EXPECT_TRUE(req->done);
    EXPECT_EQ(1, req->refs.load()) << "the servicer's reference was dropped";
    dpdk::wait_req_unref(req);
}

TEST(io_service_lifecycle, arp_request_to_a_service_whose_context_has_gone_is_completed_once)
{
    // The service's context is gone (as while the context is being
    // destroyed): the worker raises on the ARP request and ends, and the
    // request it was serving is completed once, as the worker ends.
    worker_stepper w(TEST_LCORE, {}, DEPTH, std::weak_ptr<dpdk::dpdk_ctx>());
    dpdk_io_service& s        = w.service();
    dpdk::arp_query_ptr query = dpdk::make_arp_query(0, 0x020aa8c0);
    dpdk::wait_req_ptr req    = dpdk::make_arp_request(query);
    ASSERT_TRUE(req);
    w.serve_while("an ARP request",
        [&] { EXPECT_EQ(-ECANCELED, transport::io_service_test_peer::submit_wait(s, req.get(), -1)); });
    EXPECT_EQ(dpdk::worker_state::done, s.state());
    EXPECT_TRUE(req->done);
    EXPECT_EQ(1, req->refs.load()) << "the servicer's reference was dropped once";
    EXPECT_EQ(1, query->refs.load()) << "the request's reference to its query was dropped once";
}

TEST(io_service_lifecycle, client_ids)
{
    // The search skips taken ids and wraps from 65535 to 0.
    dpdk::client_id_pool pool(dpdk_io_service::MAX_CLIENTS, 65534, {65535, 0, 2});
    uint16_t id             = 0;
    std::set<uint16_t> seen = {65535, 0, 2};
    for (uint16_t expected : {65534, 1, 3}) {
        ASSERT_TRUE(pool.take(id));
        EXPECT_EQ(expected, id);
        seen.insert(id);
    }
    // MAX_CLIENTS over the pool's lifetime, preset ones included.
    while (seen.size() < dpdk_io_service::MAX_CLIENTS) {
        ASSERT_TRUE(pool.take(id));
        EXPECT_TRUE(seen.insert(id).second);
    }
    EXPECT_FALSE(pool.take(id));

    // The service hands out 2048 and then refuses.
    auto s = dpdk_io_service::make(dpdk::dpdk_ctx::get(), TEST_LCORE, {}, DEPTH);
    std::set<uint16_t> ids;
    for (size_t i = 0; i < dpdk_io_service::MAX_CLIENTS; ++i)
        EXPECT_TRUE(ids.insert(transport::io_service_test_peer::unique_client_id(*s)).second);
    EXPECT_EQ("DPDK::IO_SERVICE: Exceeded maximum number of clients",
        raised_text([&] { transport::io_service_test_peer::unique_client_id(*s); }));
    must_finish("destroying the service", [&] { s.reset(); });
}

}} // namespace ixo::test
