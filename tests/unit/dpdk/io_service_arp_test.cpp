// Lifetime of ARP resolution records: a query outlives a requester that
// gave up, for as long as a request that can still be answered points to it.
#include "transport/arp/arp_table.hpp"
#include <gtest/gtest.h>

namespace ixo { namespace test {

using namespace ixo::transport::dpdk;

TEST(io_service_arp, query_outlives_a_requester_that_gave_up)
{
    const uint32_t addr = 0x030aa8c0;
    arp_query_ptr query = make_arp_query(1, addr);
    ASSERT_TRUE(query);
    arp_query* raw = query.get();
    EXPECT_TRUE(rte_is_zero_ether_addr(&query->mac));
    wait_req_ptr req = make_arp_request(query);
    ASSERT_TRUE(req);
    EXPECT_EQ(2, query->refs.load()) << "the request holds one for its servicer";

    // Queued (the servicer's reference), then left waiting in the table
    // entry of a pending address.
    wait_req* queued = req.get();
    arp_waiter waiter{wait_req_ptr::ref(queued), take_arp_query(queued)};
    arp_table table(4);
    EXPECT_EQ(arp_resolve::waiting, table.on_resolve(addr, waiter).outcome);
    EXPECT_FALSE(waiter.req) << "the table holds the servicer's references now";

    // The requester times out and lets go of both.
    req.reset();
    query.reset();
    EXPECT_EQ(1, raw->refs.load());
    EXPECT_EQ(1, queued->refs.load());

    // An answer arriving now may still write the query.
    raw->mac.addr_bytes[0] = 0x02;

    // The port goes: the table gives up its waiting request, which frees the
    // request and its query (a sanitized build sees any leak or double free).
    table.clear();
    EXPECT_EQ(0u, table.size());
}

TEST(io_service_arp, answered_request_lets_go_of_its_query_once)
{
    arp_query_ptr query = make_arp_query(0, 0x020aa8c0);
    wait_req_ptr req    = make_arp_request(query);
    ASSERT_TRUE(req);
    EXPECT_TRUE(take_arp_query(req.get()));
    EXPECT_EQ(nullptr, req->data);
    EXPECT_EQ(1, query->refs.load());
    // A second take (a request completed again after being put back) finds
    // nothing to drop.
    EXPECT_FALSE(take_arp_query(req.get()));
    EXPECT_EQ(1, query->refs.load());
}

}} // namespace ixo::test
