// The argument record of an ARP resolution request and its handle.
#pragma once

#include <ixolib/transport/dpdk/service_queue.hpp>
#include <rte_ether.h>
#include <atomic>
#include <cstdint>

namespace ixo { namespace transport { namespace dpdk {

// The data of a REASON_ARP request. Reference counted, because a requester
// that timed out leaves its request waiting in the cache, and the answer is
// written into the query whenever it arrives: every request that points to a
// query holds one reference for the servicer, the requester holds its own.
struct arp_query
{
    struct rte_ether_addr mac; // out: the resolved MAC address
    uint16_t port_id;          // port to resolve on
    uint32_t ipv4;             // address to resolve, network byte order
    std::atomic<int> refs;
};

// A query with one reference (the creator's) and a zero MAC, or null when the
// DPDK heap is exhausted.
arp_query* arp_query_create(uint16_t port_id, uint32_t ipv4);
void arp_query_ref(arp_query* query);
// Drops one reference; the last one frees the query. Accepts null.
void arp_query_unref(arp_query* query);

using arp_query_ptr = counted_ref<arp_query, arp_query_ref, arp_query_unref>;

// A new query (zero MAC) holding the creator's reference; empty when the
// DPDK heap is exhausted.
inline arp_query_ptr make_arp_query(uint16_t port_id, uint32_t ipv4)
{
    return arp_query_ptr::adopt(arp_query_create(port_id, ipv4));
}

// A REASON_ARP request for query. While it is the servicer's (queued or
// waiting in the cache) it carries one query reference for the servicer,
// which take_arp_query hands over. Empty when the DPDK heap is full.
wait_req_ptr make_arp_request(const arp_query_ptr& query);

// The query reference a REASON_ARP request carries; the request's data is
// cleared. Empty when it was taken already.
inline arp_query_ptr take_arp_query(wait_req* req)
{
    auto* query = static_cast<arp_query*>(req->data);
    req->data   = nullptr;
    return arp_query_ptr::adopt(query);
}

}}} // namespace ixo::transport::dpdk
