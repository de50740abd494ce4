// Client ids are never given back: 2048 clients over a service's lifetime,
// then no more. Runs in a rig of its own, since the service stays full.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/exception.hpp>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(client_limit, the_client_after_2048_is_refused)
{
    if (!suite_runs_alone())
        GTEST_SKIP() << "needs a fresh I/O service: run alone, --gtest_filter=client_limit.*";
    test_link tl(1);
    for (size_t i = 0; i < dpdk_io_service::MAX_CLIENTS; ++i) {
        // Created and destroyed one after the other: only the ids add up.
        ASSERT_NO_THROW(make_counting_recv_client(tl, 1, nullptr)) << "client " << i;
    }
    const size_t mark = rig().log.mark();
    try {
        make_counting_recv_client(tl, 1, nullptr);
        FAIL() << "client 2049 was created";
    } catch (const ixo::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DPDK::IO_SERVICE: Exceeded maximum number of clients");
    }
    EXPECT_TRUE(rig().log.contains(mark, "Exceeded maximum number of clients"));
    EXPECT_THROW(make_plain_send_client(tl, 1), ixo::runtime_error);

    // The service itself goes on: the link still detaches, datagrams are
    // still classified.
    EXPECT_TRUE(rig().io_srv->is_running());
    const uint64_t no_clients = rig().io_srv->get_counters().drop_no_clients;
    tl.kernel_send(test_payload(0, 10));
    EXPECT_TRUE(
        wait_until([&] { return rig().io_srv->get_counters().drop_no_clients == no_clients + 1; }, 1000));
}

}} // namespace ixo::test
