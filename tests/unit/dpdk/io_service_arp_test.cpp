// Lifetime of ARP resolution records: a query outlives a requester that
// gave up, for as long as a request that can still be answered points to it.
#include "transport/ixo-dpdk/arp.hpp"
#include <gtest/gtest.h>

using namespace ixo::transport::dpdk;

TEST(io_service_arp, query_outlives_a_requester_that_gave_up)
{
    arp_query* query = arp_query_create(1, 0x030aa8c0);
    ASSERT_NE(nullptr, query);
    EXPECT_TRUE(rte_is_zero_ether_addr(&query->mac));
    wait_req* req = arp_request_create(query);
    ASSERT_NE(nullptr, req);
    EXPECT_EQ(2, query->refs.load()) << "the request holds one for its servicer";

    // Queued, then left waiting in the cache entry of a pending address.
    wait_req_ref(req);
    arp_entry* entry = arp_entry_create(rte_ether_addr{});
    ASSERT_NE(nullptr, entry);
    entry->waiting.push_back(req);

    // The requester times out and lets go of both.
    wait_req_unref(req);
    arp_query_unref(query);
    EXPECT_EQ(1, query->refs.load());
    EXPECT_EQ(1, req->refs.load());

    // An answer arriving now may still write the query.
    query->mac.addr_bytes[0] = 0x02;

    // The port goes: the entry gives up its waiting request, which frees the
    // request and its query (a sanitized build sees any leak or double free).
    arp_entry_destroy(entry);
}

TEST(io_service_arp, answered_request_lets_go_of_its_query_once)
{
    arp_query* query = arp_query_create(0, 0x020aa8c0);
    wait_req* req    = arp_request_create(query);
    ASSERT_NE(nullptr, req);
    arp_request_release_query(req);
    EXPECT_EQ(nullptr, req->data);
    EXPECT_EQ(1, query->refs.load());
    // A second release (a request completed again after being put back)
    // finds nothing to drop.
    arp_request_release_query(req);
    EXPECT_EQ(1, query->refs.load());
    wait_req_unref(req);
    arp_query_unref(query);
}
