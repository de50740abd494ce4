// The DPDK heap refusing the records of requests and clients. The heap is
// exhausted for real, by allocating until rte_malloc fails; this suite runs
// in a private hugetlbfs of its own (with_small_hugetlbfs), so the process
// cannot grow its heap by taking huge pages from other processes.
#include "faults_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

// Link to the subnet's broadcast address: attaching its send side needs no ARP.
constexpr const char* BROADCAST_ADDR = "192.168.10.255";

udp_dpdk_link::sptr make_link(const std::string& remote, kernel_udp_socket& sock)
{
    return udp_dpdk_link::make(remote, std::to_string(sock.port()), tap_params(16));
}

struct heap_case
{
    const char* name;
    const char* remote;
    std::function<void(udp_dpdk_link::sptr&)> before; // with the heap available
    std::function<void(udp_dpdk_link::sptr&)> op;     // with the heap exhausted
    const char* text;                                 // raised, and logged without "DPDK: "
    std::function<void(udp_dpdk_link::sptr&)> after;  // the heap back: works now
};

// The DPDK heap in use once the worker's late frees have landed: the worker
// drops its reference to a completed request just after it has woken the
// submitter, so a figure read at once may still count that record.
size_t settled_heap()
{
    size_t last = heap_allocated();
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const size_t now = heap_allocated();
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

void attach_recv(udp_dpdk_link::sptr& l)
{
    rig().io_srv->attach_recv_link(l);
}
void attach_send(udp_dpdk_link::sptr& l)
{
    rig().io_srv->attach_send_link(l);
}
void detach_recv(udp_dpdk_link::sptr& l)
{
    rig().io_srv->detach_recv_link(l);
}
void detach_send(udp_dpdk_link::sptr& l)
{
    rig().io_srv->detach_send_link(l);
}

} // namespace

TEST(heap, each_request_record_that_cannot_be_made_is_reported_and_leaves_nothing)
{
    const heap_case cases[] = {
        {"attach recv", KERNEL_ADDR, nullptr, attach_recv,
            "DPDK: Could not allocate wait_req to attach recv_link", detach_recv},
        {"attach send", BROADCAST_ADDR, nullptr, attach_send,
            "DPDK: Could not allocate wait_req to attach send_link", detach_send},
        {"ARP request", KERNEL_ADDR, nullptr, attach_send,
            "DPDK: Could not allocate wait_req for ARP request", detach_send},
        {"detach recv", KERNEL_ADDR, attach_recv, detach_recv,
            "DPDK: Could not allocate wait_req to detach recv_link", detach_recv},
        {"detach send", KERNEL_ADDR, attach_send, detach_send,
            "DPDK: Could not allocate wait_req to detach send_link", detach_send},
    };
    for (const heap_case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_udp_socket sock(KERNEL_ADDR);
        udp_dpdk_link::sptr link = make_link(c.remote, sock);
        if (c.before)
            c.before(link);
        const size_t heap_before = settled_heap();
        const size_t mark        = rig().log.mark();
        {
            heap_filler filler;
            ASSERT_GT(filler.chunks(), 0u);
            try {
                c.op(link);
                ADD_FAILURE() << "succeeded with the heap exhausted";
            } catch (const ixo::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.text);
            }
        }
        EXPECT_EQ(settled_heap(), heap_before) << "the failed operation left DPDK memory behind";
        EXPECT_TRUE(rig().log.contains(mark, std::string(c.text).substr(6)));
        // Nothing is half done: with the heap back the operation (or the
        // detach that follows it) works.
        if (c.after)
            c.after(link);
        EXPECT_TRUE(rig().io_srv->is_running());
    }
}

TEST(heap, client_creation_fails_cleanly_until_there_is_room)
{
    test_link tl(16, true, false);
    const size_t heap_before = settled_heap();
    heap_filler filler;
    // Give the heap back in steps of one small chunk, trying each time:
    // every step of the construction and connection that fails on the way
    // must raise and free what the steps before it took.
    filler.refine(64 * 1024, 64);
    std::set<std::string> texts;
    recv_io_if::sptr client;
    size_t failures = 0;
    while (!client) {
        const size_t held = settled_heap();
        try {
            client = make_counting_recv_client(tl, 16, nullptr);
        } catch (const ixo::runtime_error& e) {
            ++failures;
            texts.insert(e.what());
            ASSERT_EQ(settled_heap(), held) << "failed creation leaked: " << e.what();
            ASSERT_TRUE(filler.give_back_one()) << "no client even with the whole heap back";
        }
    }
    EXPECT_GT(failures, 0u);
    // Small steps reach every allocation of the way in turn.
    const char* const stages[] = {
        "DPDK: Could not create client ring rx1-",
        "DPDK: Could not create client ring ~rx1-",
        "DPDK: Could not allocate wait_req for client",
        "DPDK: Could not allocate wait_req to disconnect client",
        "DPDK: Could not allocate wait_req to connect xport",
    };
    for (const char* stage : stages) {
        const bool seen = std::any_of(
            texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(stage, 0) == 0; });
        EXPECT_TRUE(seen) << "never refused at: " << stage;
    }
    filler.release();
    // The client that was made works.
    tl.kernel_send(test_payload(0, 64));
    frame_buff::uptr frame = client->get_recv_buff(1000);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(same_bytes(*frame, test_payload(0, 64)));
    client->release_recv_buff(std::move(frame));
    client.reset();
    EXPECT_EQ(settled_heap(), heap_before);
}

}} // namespace ixo::test
