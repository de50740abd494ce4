/*
 * Keeps ARP query records on the DPDK heap under a shared count, so a requester and its queued
 * requests can let go in any order.
 */
#include "transport/arp/arp_query.hpp"
#include <rte_malloc.h>
#include <new>

namespace ixo { namespace transport { namespace dpdk {

arp_query* arp_query_create(uint16_t port_id, uint32_t ipv4)
{
    void* mem = rte_zmalloc("arp_query", sizeof(arp_query), 0);
    if (mem == nullptr)
        return nullptr;
    arp_query* query = static_cast<arp_query*>(mem);
    // The zeroed block is raw memory, so the atomic is constructed in place; the MAC stays zero
    // from the allocation.
    new (&query->refs) std::atomic<int>(1);
    query->port_id = port_id;
    query->ipv4    = ipv4;
    return query;
}

void arp_query_ref(arp_query* query)
{
    // Relaxed is enough: the caller already holds a reference, so the query cannot be freed
    // meanwhile.
    query->refs.fetch_add(1, std::memory_order_relaxed);
}

void arp_query_unref(arp_query* query)
{
    if (query == nullptr)
        return;
    // fetch_sub returns the count before the drop: 2 leaves one holder, 1 means this was the last.
    if (query->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    using std::atomic;
    query->refs.~atomic<int>();
    rte_free(query);
}

wait_req_ptr make_arp_request(const arp_query_ptr& query)
{
    wait_req_ptr req = make_wait_req(REASON_ARP, query.get());
    // A failed request takes no reference; a successful one raises a fresh query's count from 1 to
    // 2.
    if (req)
        arp_query_ptr::ref(query.get()).release(); // carried; see take_arp_query
    return req;
}

}}} // namespace ixo::transport::dpdk
