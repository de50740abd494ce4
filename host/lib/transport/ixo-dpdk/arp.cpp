/*
 * Creates and frees ARP cache entries, queries and requests on the DPDK heap, reporting exhaustion
 * as null. A query starts with its creator's reference and gains one per request, so it outlives
 * whichever side finishes first.
 */
#include "transport/ixo-dpdk/arp.hpp"
#include <rte_malloc.h>
#include <new>

namespace ixo { namespace transport { namespace dpdk {

arp_entry* arp_entry_create(const struct rte_ether_addr& mac)
{
    void* mem = rte_zmalloc("arp_entry", sizeof(arp_entry), 0);
    if (mem == nullptr)
        return nullptr;
    // The vector member needs a real constructor, and hence the explicit destructor call before
    // rte_free.
    arp_entry* entry = new (mem) arp_entry();
    rte_ether_addr_copy(&mac, &entry->mac);
    return entry;
}

void arp_entry_destroy(arp_entry* entry)
{
    if (entry == nullptr)
        return;
    // The query goes first: dropping the request's reference may free the request that points to
    // it.
    for (wait_req* req : entry->waiting) {
        arp_request_release_query(req);
        wait_req_unref(req);
    }
    entry->~arp_entry();
    rte_free(entry);
}

arp_query* arp_query_create(uint16_t port_id, uint32_t ipv4)
{
    void* mem = rte_zmalloc("arp_query", sizeof(arp_query), 0);
    if (mem == nullptr)
        return nullptr;
    arp_query* query = static_cast<arp_query*>(mem);
    new (&query->refs) std::atomic<int>(1);
    query->port_id = port_id;
    query->ipv4    = ipv4;
    return query;
}

void arp_query_ref(arp_query* query)
{
    query->refs.fetch_add(1, std::memory_order_relaxed);
}

void arp_query_unref(arp_query* query)
{
    if (query == nullptr)
        return;
    // fetch_sub returns the old count: 2 leaves one holder, 1 means this was the last.
    if (query->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    using std::atomic;
    query->refs.~atomic<int>();
    rte_free(query);
}

wait_req* arp_request_create(arp_query* query)
{
    wait_req* req = wait_req_create(REASON_ARP, query);
    // Taken only on success, so a failed creation leaves the count unchanged.
    if (req != nullptr)
        arp_query_ref(query);
    return req;
}

}}} // namespace ixo::transport::dpdk
