// The worker's request queue full, and clients whose request mutex is busy
// when the worker wants to wake them (the retry list). A pass marker holds
// the worker in place while a test arranges the fault.
#include "io_service_peer.hpp"
#include "faults_rig.hpp"
#include <ixo/utils/sleep.hpp>
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <thread>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

using clock_type = std::chrono::steady_clock;

// Reads worker-only state (such as the retry list's head) while the marker
// holds the worker.
template <typename F>
auto while_held(pass_marker& marker, F read) -> decltype(read())
{
    marker.hold();
    auto value = read();
    marker.release();
    return value;
}

} // namespace

TEST(service_queue, full_queue_refuses_at_once_and_public_calls_wait_their_turn)
{
    test_link tl(16);
    pass_marker marker(tl);
    dpdk::service_queue& queue = transport::io_service_test_peer::servq(*rig().io_srv);
    kernel_udp_socket sock(KERNEL_ADDR);
    udp_dpdk_link::sptr link2 = udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), tap_params(16));

    marker.hold();
    // The queue's ring has 32 slots, 31 usable. Nothing completes them
    // while the worker is held.
    std::vector<dpdk::wait_req*> queued;
    for (int i = 0; i < 31; ++i) {
        dpdk::wait_req* req = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
        ASSERT_NE(req, nullptr);
        ASSERT_EQ(queue.submit(req, 0), -ETIMEDOUT) << "request " << i;
        queued.push_back(req);
    }
    dpdk::wait_req* extra = dpdk::wait_req_create(dpdk::REASON_NONE, nullptr);
    ASSERT_NE(extra, nullptr);
    auto start = clock_type::now();
    EXPECT_EQ(queue.submit(extra, -1), -ENOBUFS) << "even without a time limit, a full queue refuses";
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(extra->refs.load(), 1) << "the servicer's reference was not given back";
    // The service's own submission retries a full queue until its deadline.
    start = clock_type::now();
    EXPECT_EQ(transport::io_service_test_peer::submit_wait(*rig().io_srv, extra, 20000), -ENOBUFS);
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(extra->refs.load(), 1);

    // A public operation waits for room rather than failing.
    std::atomic<bool> attached{false};
    std::thread attacher([&] {
        rig().io_srv->attach_recv_link(link2);
        attached = true;
    });
    ixo::sleep_for_monotonic(std::chrono::milliseconds(30));
    EXPECT_FALSE(attached.load());
    marker.release();
    attacher.join();
    EXPECT_TRUE(attached.load());
    for (dpdk::wait_req* req : queued) {
        std::unique_lock<std::mutex> lock(req->mutex);
        EXPECT_TRUE(req->cond.wait_for(lock, std::chrono::seconds(1), [req] { return req->done.load(); }));
        lock.unlock();
        dpdk::wait_req_unref(req);
    }
    EXPECT_EQ(transport::io_service_test_peer::submit_wait(*rig().io_srv, extra, 1000000), 0);
    dpdk::wait_req_unref(extra);
    rig().io_srv->detach_recv_link(link2);
}

TEST(retry_list, client_with_busy_mutex_is_listed_once_and_woken_when_it_waits)
{
    test_link tl(16);
    pass_marker marker(tl);
    recv_io_if::sptr client  = make_counting_recv_client(tl, 16, nullptr);
    dpdk::wait_req* waiter   = waiter_of(*client);
    const auto* io_if        = static_cast<dpdk_io_if*>(waiter->data);
    dpdk_io_service& srv     = *rig().io_srv;
    const uint64_t delivered = srv.get_counters().rx_delivered;

    // Arm the standing request as a waiting user does, but keep the mutex
    // instead of sleeping: the worker cannot complete it now.
    std::unique_lock<std::mutex> lock(waiter->mutex);
    dpdk::wait_req_ref(waiter);
    waiter->done = false;
    tl.kernel_send(test_payload(0, 40));
    tl.kernel_send(test_payload(1, 40));
    ASSERT_TRUE(wait_until([&] { return srv.get_counters().rx_delivered - delivered == 2; }, 1000));
    // Listed exactly once, though woken twice.
    const bool listed_once = while_held(marker, [&] {
        const dpdk_io_if* head = transport::io_service_test_peer::retry_head(srv);
        return head == io_if && head->next == head && head->prev == head;
    });
    EXPECT_TRUE(listed_once);
    // The worker goes on serving requests meanwhile.
    {
        test_link other(16, true, false);
    }

    // Sleeping releases the mutex; a retry pass completes the request
    // without any further delivery.
    EXPECT_TRUE(waiter->cond.wait_for(lock, std::chrono::seconds(1), [&] { return waiter->done.load(); }))
        << "the listed client was never woken";
    lock.unlock();
    EXPECT_TRUE(
        while_held(marker, [&] { return transport::io_service_test_peer::retry_head(srv) == nullptr; }));
    EXPECT_EQ(waiter->refs.load(), 1) << "the worker kept the reference of the wait";
    for (uint32_t i = 0; i < 2; ++i) {
        frame_buff::uptr frame = client->get_recv_buff(0);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(same_bytes(*frame, test_payload(i, 40)));
        client->release_recv_buff(std::move(frame));
    }
}

// A client that does not wait is not woken: the worker takes no mutex for
// it, so a busy one does not put it on the retry list either.
TEST(retry_list, client_that_does_not_wait_is_neither_woken_nor_listed)
{
    test_link tl(16);
    pass_marker marker(tl);
    recv_io_if::sptr client  = make_counting_recv_client(tl, 16, nullptr);
    dpdk::wait_req* waiter   = waiter_of(*client);
    dpdk_io_service& srv     = *rig().io_srv;
    const uint64_t delivered = srv.get_counters().rx_delivered;

    std::unique_lock<std::mutex> lock(waiter->mutex);
    tl.kernel_send(test_payload(0, 40));
    tl.kernel_send(test_payload(1, 40));
    ASSERT_TRUE(wait_until([&] { return srv.get_counters().rx_delivered - delivered == 2; }, 1000));
    EXPECT_TRUE(
        while_held(marker, [&] { return transport::io_service_test_peer::retry_head(srv) == nullptr; }));
    lock.unlock();
    for (uint32_t i = 0; i < 2; ++i) {
        frame_buff::uptr frame = client->get_recv_buff(0);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(same_bytes(*frame, test_payload(i, 40)));
        client->release_recv_buff(std::move(frame));
    }
}

TEST(retry_list, listed_client_destroyed_is_unlisted_before_it_goes)
{
    test_link tl(16);
    pass_marker marker(tl);
    const unsigned pool_before = rx_pool_settled();
    recv_io_if::sptr first     = make_counting_recv_client(tl, 16, nullptr);
    dpdk_io_service& srv       = *rig().io_srv;
    dpdk::wait_req* waiter     = waiter_of(*first);
    const uint64_t delivered   = srv.get_counters().rx_delivered;

    // Armed as a waiting user has it, the mutex held: the wake-up fails.
    waiter->mutex.lock();
    dpdk::wait_req_ref(waiter);
    waiter->done = false;
    tl.kernel_send(test_payload(0, 40));
    ASSERT_TRUE(wait_until([&] { return srv.get_counters().rx_delivered - delivered == 1; }, 1000));
    EXPECT_TRUE(
        while_held(marker, [&] { return transport::io_service_test_peer::retry_head(srv) != nullptr; }));

    // The destructor's disconnection must take it off the list: the worker
    // would otherwise walk into freed memory on its next pass. The client's
    // last step locks the standing request's mutex, so it ends only after
    // this thread lets go of it.
    std::thread destroyer([&] { first.reset(); });
    EXPECT_TRUE(wait_until(
        [&] {
            return while_held(
                marker, [&] { return transport::io_service_test_peer::retry_head(srv) == nullptr; });
        },
        2000));
    waiter->mutex.unlock();
    destroyer.join();

    // The worker is fine, and the frame of the destroyed client came back.
    recv_io_if::sptr second = make_counting_recv_client(tl, 16, nullptr);
    tl.kernel_send(test_payload(1, 40));
    frame_buff::uptr frame = second->get_recv_buff(1000);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(same_bytes(*frame, test_payload(1, 40)));
    second->release_recv_buff(std::move(frame));
    second.reset();
    EXPECT_EQ(rx_pool_settled(), pool_before);
}

}} // namespace ixo::test
