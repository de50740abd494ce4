// Each misuse of the public API raises at the call that made it, with a
// message about the input, changes nothing and leaves the service serving
// its other users.
#include "datapath_rig.hpp"
#include "wait_until.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/dpdk_io_service_client.hpp>
#include <ixolib/transport/io_counters.hpp>
#include <ixolib/transport/udp_link.hpp>
#include <rte_byteorder.h>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport;
using transport::dpdk::context;
using transport::dpdk::udp_link;

namespace {

// How a program names a link in a message.
std::string named(const udp_link& link, uint16_t remote_port)
{
    // Host byte order is used here, as local_port() on a udp_link gives it. The remote port comes
    // from the caller, who passes 0 for a link made without one. The cases compare whole messages,
    // so a change to the library's wording of a link must be matched here character by character.
    return "link to " + std::string(KERNEL_ADDR) + ":" + std::to_string(remote_port) + " (local UDP port "
        + std::to_string(link.local_port()) + " on port " + std::to_string(PORT_ID) + ")";
}

// One datagram each way over a fresh, correctly used link: the service
// still serves.
void expect_service_serves(io_service& srv)
{
    // The socket and link are made anew, so the check does not depend on anything the misuse cases
    // made or left behind.
    kernel_udp_socket sock(KERNEL_ADDR);
    udp_link link = udp_link::make(PORT_ID, KERNEL_ADDR, std::to_string(sock.port()), "0", tap_params(8));
    srv.attach_recv_link(link);
    srv.attach_send_link(link);
    {
        // The inner block destroys both clients before the links are detached: detach_recv_link
        // raises while a receive client still exists.
        recv_io_if::sptr rx          = srv.make_recv_client(link);
        send_io_if::sptr tx          = srv.make_send_client(link);
        const std::vector<uint8_t> p = test_payload(1, 64);
        sock.send_to(PORT_ADDR, link.local_port(), p.data(), p.size());
        frame_buff::uptr in = rx->get_recv_buff(2000);
        ASSERT_TRUE(in) << "nothing received after the misuse";
        EXPECT_TRUE(same_bytes(*in, p));
        rx->release_recv_buff(std::move(in));
        frame_buff::uptr out = tx->get_send_buff(2000);
        ASSERT_TRUE(out);
        // The size goes with the frame, so it has to be set before the release; the kernel side
        // below then expects exactly these 64 bytes.
        out->set_packet_size(p.size());
        std::copy(p.begin(), p.end(), static_cast<uint8_t*>(out->data()));
        tx->release_send_buff(std::move(out));
        std::vector<uint8_t> buf(2048);
        EXPECT_EQ(sock.recv(buf.data(), buf.size(), 2000), ssize_t(p.size())) << "nothing sent";
    }
    srv.detach_send_link(link);
    srv.detach_recv_link(link);
}

} // namespace

// Runs a table of mistakes one after another against the same service. Each entry states the
// message it expects and then provokes it; the loop at the end compares exception and log, and a
// last exchange of datagrams shows that the service came through all of them.
TEST(misuse, each_raises_names_the_cause_and_the_service_goes_on)
{
    context::sptr ctx    = context::get();
    io_service::sptr srv = ctx->get_io_service(PORT_ID);
    kernel_udp_socket sock(KERNEL_ADDR);
    const std::string remote = std::to_string(sock.port());
    // Local port "0" leaves the choice to make, and local_port() tells the result. Links from this
    // lambda can therefore exist side by side, although they share one remote port.
    auto fresh_link = [&] { return udp_link::make(PORT_ID, KERNEL_ADDR, remote, "0", tap_params(8)); };
    // Two links whose receive sides are attached for one case and detached after it.
    struct attached_pair
    {
        // Only a reference: the service must outlive the pair, while the links belong to it.
        io_service& s;
        udp_link a;
        udp_link b;
        // The parameters are moved from first, so the attach calls use the members a and b, not a_
        // and b_.
        attached_pair(io_service& s_, udp_link a_, udp_link b_) : s(s_), a(std::move(a_)), b(std::move(b_))
        {
            s.attach_recv_link(a);
            s.attach_recv_link(b);
        }
        // Runs while the expected exception unwinds the case. The members are destroyed only after
        // this body, so both links still exist when they are detached.
        ~attached_pair()
        {
            s.detach_recv_link(a);
            s.detach_recv_link(b);
        }
    };

    // One row of the table. run has to fill expected before the call that throws, because the
    // exception leaves run at that point and the loop reads the text afterwards.
    struct misuse
    {
        // Appears in failure messages only, to tell which case went wrong.
        const char* name;
        // Makes the mistake, having set the text of the error (after "DPDK: ").
        std::function<void(std::string& expected)> run;
        const char* logged; // a design text the log must hold, or null
    };
    // The lambdas hold references to the locals above (srv, ctx, sock, remote and fresh_link), so
    // the table may only be used inside this test.
    const misuse cases[] = {
        {"send client on a link whose send side is not attached",
            [&](std::string& expected) {
                udp_link link = fresh_link();
                // With the receive side attached, the missing send side is the one thing left to
                // complain about.
                srv->attach_recv_link(link);
                // Declared after link and so destroyed before it: when make_send_client throws,
                // the receive side is detached while the link still exists. The same guard appears
                // in the other cases that attach a single side.
                struct detach_at_end
                {
                    io_service& s;
                    udp_link& l;
                    ~detach_at_end() { s.detach_recv_link(l); }
                } cleanup{*srv, link};
                expected = "make_send_client: the " + named(link, sock.port())
                    + " has no attached send side: call attach_send_link first";
                srv->make_send_client(link, 8);
            },
            nullptr},
        {"receive client before attach_recv_link",
            [&](std::string& expected) {
                // Nothing gets attached here, so no guard is needed; the link simply goes out of
                // scope when the call throws.
                udp_link link = fresh_link();
                expected      = "make_recv_client: the " + named(link, sock.port())
                    + " has no attached receive side: call attach_recv_link first";
                srv->make_recv_client(link, 8);
            },
            "Cannot add xport to RX table"},
        {"send client with a receive callback before attach_recv_link",
            [&](std::string& expected) {
                udp_link link = fresh_link();
                // The send side is in order, which leaves the receive callback as the cause of the
                // refusal.
                srv->attach_send_link(link);
                struct detach_at_end
                {
                    io_service& s;
                    udp_link& l;
                    ~detach_at_end() { s.detach_send_link(l); }
                } cleanup{*srv, link};
                expected = "make_send_client: the " + named(link, sock.port())
                    + " has no attached receive side, which the send client's receive callback "
                      "needs: call attach_recv_link first";
                // Passing accept_frame is what makes a receive side necessary; an attached send
                // side alone is then not enough.
                srv->make_send_client(
                    link, 8, io_service::send_through_link, nullptr, 0, io_service::accept_frame, nullptr);
            },
            "Cannot add xport to RX table"},
        {"send side of a link without a remote port",
            [&](std::string& expected) {
                // make accepts a remote port of 0, and the error is due only at attach_send_link.
                // named is given 0 as well, so the expected text reads ":0 (local UDP port ...".
                udp_link link = udp_link::make(PORT_ID, KERNEL_ADDR, "0", "0", tap_params(8));
                expected      = "attach_send_link: the " + named(link, 0)
                    + " has no remote UDP port to send to: set one first (udp_link::set_remote_port)";
                srv->attach_send_link(link);
            },
            nullptr},
        {"a remote port of 0 set later",
            [&](std::string& expected) {
                udp_link link = fresh_link();
                // This message names the allowed range rather than the link, so named is not used.
                expected      = "set_remote_port: a remote UDP port is in 1..65535, not 0";
                link.set_remote_port(0);
            },
            nullptr},
        {"a local UDP port another link has",
            [&](std::string& expected) {
                // first has to stay in scope until the second make has been tried, since the port
                // counts as taken only while a link has it.
                udp_link first          = udp_link::make(PORT_ID, KERNEL_ADDR, remote, "0", tap_params(8));
                const std::string taken = std::to_string(first.local_port());
                expected = "local UDP port " + taken + " is in use on port " + std::to_string(PORT_ID);
                udp_link::make(PORT_ID, KERNEL_ADDR, remote, taken, tap_params(8));
            },
            nullptr},
        {"a port id without a port",
            [&](std::string& expected) {
                // Ids are taken to run from 0 without gaps, so the count is the first id that has
                // no port: with ports 0 and 1, it is 2.
                const uint16_t none = uint16_t(ctx->get_port_count());
                expected            = "get_port_mtu: no port with id " + std::to_string(none);
                ctx->get_port_mtu(none);
            },
            nullptr},
        {"a client of several links given no link",
            [&](std::string& expected) {
                expected = "make_recv_client: no links given: a receive client needs at least one";
                // This is the free function that takes the service and a list of links, not the
                // member used above. The empty braces are the mistake.
                make_recv_client(*srv, {}, 8, io_service::accept_frame, io_service::release_to_link);
            },
            nullptr},
        {"a client of several links given one link twice",
            [&](std::string& expected) {
                // Both receive sides are attached, so the refusal cannot come from a missing
                // attach and must be about the repeated link.
                attached_pair pair{*srv, fresh_link(), fresh_link()};
                udp_link& link  = pair.a;
                udp_link& other = pair.b;
                expected        = "make_recv_client: the " + named(link, sock.port()) + " is given twice";
                // The repeated link stands first and last with another between them, so comparing
                // neighbours alone would not find it.
                make_recv_client(
                    *srv, {link, other, link}, 8, io_service::accept_frame, io_service::release_to_link);
            },
            nullptr},
        {"a client of several links with a frame count of 0",
            [&](std::string& expected) {
                attached_pair pair{*srv, fresh_link(), fresh_link()};
                udp_link& link  = pair.a;
                udp_link& other = pair.b;
                // The two links are distinct and attached, which leaves the 0 as the only mistake
                // in the call.
                expected        = "make_recv_client: a frame count of 0: a client holds at least one frame";
                make_recv_client(
                    *srv, {link, other}, 0, io_service::accept_frame, io_service::release_to_link);
            },
            nullptr},
        {"a frame released on the link from a thread other than its port's worker",
            [&](std::string& expected) {
                // The test's own thread plays the wrong thread here: it takes a frame straight
                // from the link's send side, with no send client in between.
                udp_link link = fresh_link();
                srv->attach_send_link(link);
                struct detach_at_end
                {
                    io_service& s;
                    udp_link& l;
                    ~detach_at_end() { s.detach_send_link(l); }
                } cleanup{*srv, link};
                send_link_if::sptr send = link.send_link();
                frame_buff::uptr frame  = send->get_send_buff(0);
                // ASSERT_TRUE leaves only this lambda, not the test. The loop would then also
                // report the case as having raised no error.
                ASSERT_TRUE(frame);
                const std::vector<uint8_t> p = test_payload(3, 64);
                std::copy(p.begin(), p.end(), static_cast<uint8_t*>(frame->data()));
                frame->set_packet_size(p.size());
                expected = "release_send_buff: the frames of the " + named(link, sock.port())
                    + " are sent by port " + std::to_string(PORT_ID)
                    + "'s worker, through a send client (make_send_client), not from this thread; "
                      "the frame was dropped (send_dropped_wrong_thread)";
                // Caught here because the counters and the socket have to be looked at while the
                // link still exists and is attached; the loop sees the exception only after both
                // are over.
                try {
                    send->release_send_buff(std::move(frame));
                } catch (...) {
                    // Counted, not sent: it would have raced the worker on
                    // the port's queue.
                    const link_counters c = link.get_counters();
                    // The counts must add up for the single frame: 1 offered = 0 sent + 0 pending
                    // + 1 dropped for the wrong thread.
                    EXPECT_EQ(c.send_dropped_wrong_thread, 1u);
                    EXPECT_EQ(c.offered, 1u);
                    EXPECT_EQ(c.sent, 0u);
                    EXPECT_EQ(c.send_pending, 0u);
                    std::vector<uint8_t> buf(2048);
                    // recv gives a negative result when nothing arrives in time, which is the
                    // wanted outcome here.
                    EXPECT_LT(sock.recv(buf.data(), buf.size(), 200), 0) << "the refused frame was sent";
                    // Passes the same exception on, so that the loop can still compare its
                    // message.
                    throw;
                }
            },
            nullptr},
        {"detaching a receive link that still has a client",
            [&](std::string& expected) {
                udp_link link = fresh_link();
                srv->attach_recv_link(link);
                recv_io_if::sptr client = srv->make_recv_client(link);
                // Unlike the other messages, this one has no "the" before the link's name.
                expected                = "detach_recv_link: " + named(link, sock.port())
                    + " still has 1 receive client; destroy its clients before "
                      "detaching";
                // No guard detaches this link, because the detach is itself the call under test;
                // the handler repeats it once the client is gone.
                try {
                    srv->detach_recv_link(link);
                } catch (...) {
                    // Refused, the flow intact: the client still receives,
                    // and once it is gone the detach succeeds.
                    const std::vector<uint8_t> p = test_payload(2, 32);
                    sock.send_to(PORT_ADDR, link.local_port(), p.data(), p.size());
                    frame_buff::uptr f = client->get_recv_buff(2000);
                    EXPECT_TRUE(f) << "the refused detach broke the flow";
                    if (f)
                        client->release_recv_buff(std::move(f));
                    // The order matters: with the client still there, the second detach would be
                    // refused too, and its exception would leave the handler in place of the
                    // first.
                    client.reset();
                    srv->detach_recv_link(link);
                    throw;
                }
            },
            nullptr},
    };
    for (const misuse& c : cases) {
        // Limits the log checks to what this case writes. Two cases expect the same "Cannot add
        // xport to RX table", and without a new mark the line from the earlier one would satisfy
        // the later one.
        const size_t mark = rig().log.mark();
        std::string expected;
        try {
            c.run(expected);
            // Reached only when run returns normally, meaning the misuse went unnoticed or the
            // case gave up early.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ixo::exception& e) {
            const std::string what = e.what();
            // The exception must equal the whole text, prefix included, for example "DPDK:
            // get_port_mtu: no port with id 2". The log only has to contain the part after the
            // prefix.
            EXPECT_EQ(what, "DPDK: " + expected) << c.name;
            EXPECT_TRUE(rig().log.contains(mark, expected)) << c.name << ": not logged";
        }
        // Stands outside the handler, so the log line is also checked when the case raised
        // nothing.
        if (c.logged != nullptr) {
            EXPECT_TRUE(rig().log.contains(mark, c.logged)) << c.name;
        }
        // ASSERT rather than EXPECT: once the service has stopped, the remaining cases would say
        // nothing about their own misuse.
        ASSERT_TRUE(rig().io_srv->is_running()) << c.name << " stopped the service";
    }
    expect_service_serves(*srv);
}

// A callback on one worker that sends on a link of a port another worker
// serves is refused as a user thread would be (the frame counted, nothing
// sent), and the worker whose callback caught it goes on.
TEST(misuse, a_worker_sending_on_another_workers_port_is_refused)
{
    constexpr uint16_t OTHER_PORT    = 0;
    constexpr const char* OTHER_PEER = "192.168.20.2";
    constexpr const char* OTHER_ADDR = "192.168.20.1";
    dpdk::dpdk_ctx& ctx              = *rig().ctx;
    auto other_srv                   = ctx.get_io_service(OTHER_PORT);
    auto& srv                        = rig().io_srv;
    // If one service serves both ports, the callback would run on the very worker that may send on
    // out_link, and there would be nothing to refuse.
    if (other_srv == srv)
        GTEST_SKIP() << "needs ports 0 and 1 on workers of their own";

    kernel_udp_socket in_sock(OTHER_PEER);
    kernel_udp_socket out_sock(KERNEL_ADDR);
    udp_dpdk_link::sptr in_link =
        udp_dpdk_link::make(OTHER_PORT, OTHER_PEER, std::to_string(in_sock.port()), "0", tap_params(16));
    udp_dpdk_link::sptr out_link =
        udp_dpdk_link::make(KERNEL_ADDR, std::to_string(out_sock.port()), tap_params(16));
    other_srv->attach_recv_link(in_link);
    srv->attach_send_link(out_link);
    // Counts refusals on the worker and also publishes what: the test thread reads the string only
    // after it has seen a count above 0.
    std::atomic<uint32_t> refused{0};
    std::string what; // written by port 0's worker before refused counts it
    // The callback refers to out_link, refused and what on this stack frame, so the client has to
    // be destroyed before they are.
    recv_io_if::sptr client =
        other_srv->make_recv_client(in_link, 16, [&](frame_buff::uptr&, recv_link_if*, send_link_if*) {
            // A timeout of 0, because this runs on a worker, which must not be held up waiting for
            // a frame.
            frame_buff::uptr out = out_link->get_send_buff(0);
            if (!out)
                return false;
            out->set_packet_size(32);
            // The exception is caught inside the callback so that it does not travel on into the
            // worker that called it.
            try {
                out_link->release_send_buff(std::move(out));
            } catch (const ixo::runtime_error& e) {
                // Only the first refusal stores its text. Later ones leave the string alone, since
                // the test thread may be reading it by then.
                if (refused.load() == 0)
                    what = e.what();
                refused.fetch_add(1);
            }
            return false;
        });
    // get_local_port() gives network byte order, while send_to and the messages use host order.
    const uint16_t in_port = rte_be_to_cpu_16(in_link->get_local_port());
    // The kernel resolves port 0 first (and may drop what it queued
    // meanwhile): send until the callback has run.
    ASSERT_TRUE(wait_until(
        [&] {
            uint8_t p[32] = {};
            in_sock.send_to(OTHER_ADDR, in_port, p, sizeof(p));
            return refused.load() > 0;
        },
        3000))
        << "the callback never ran";
    EXPECT_EQ(what,
        "DPDK: release_send_buff: the frames of the link to " + std::string(KERNEL_ADDR) + ":"
            + std::to_string(out_sock.port()) + " (local UDP port "
            + std::to_string(rte_be_to_cpu_16(out_link->get_local_port())) + " on port "
            + std::to_string(PORT_ID) + ") are sent by port " + std::to_string(PORT_ID)
            + "'s worker, through a send client (make_send_client), not from this thread; the frame was "
              "dropped (send_dropped_wrong_thread)");
    // Datagrams sent while waiting may still arrive: each one refused is
    // counted on the link.
    EXPECT_TRUE(wait_until(
        [&] {
            // Both numbers can still move while late datagrams come in, so one unequal reading
            // proves nothing. If the link has counted 3 and the callback only 2, the next poll
            // compares again.
            const uint32_t n = refused.load();
            return out_link->get_counters().send_dropped_wrong_thread == n;
        },
        1000))
        << out_link->get_counters().send_dropped_wrong_thread << " counted, " << refused.load() << " refused";
    const link_counters c = out_link->get_counters();
    EXPECT_EQ(c.sent, 0u);
    EXPECT_EQ(out_link->get_num_direct_sends(), 0u);
    std::vector<uint8_t> buf(2048);
    EXPECT_LT(out_sock.recv(buf.data(), buf.size(), 200), 0) << "a refused frame was sent";
    EXPECT_TRUE(other_srv->is_running());

    // The client goes first: its callback sends on out_link, and in_link cannot be detached while
    // it has a receive client.
    client.reset();
    srv->detach_send_link(out_link);
    other_srv->detach_recv_link(in_link);
}

}} // namespace ixo::test
