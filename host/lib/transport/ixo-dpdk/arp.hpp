// ARP cache entries of a port and the argument record of a resolution request.
#pragma once

#include <ixolib/transport/dpdk/service_queue.hpp>
#include <rte_ether.h>
#include <atomic>
#include <cstdint>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// One IPv4 address in a port's ARP cache. Lives on the DPDK heap; create and
// destroy it only through arp_entry_create / arp_entry_destroy.
struct arp_entry
{
    struct rte_ether_addr mac;      // all zero while the resolution is pending
    std::vector<wait_req*> waiting; // REASON_ARP requests, in arrival order
};

// A zero-filled entry with the given MAC (zero: pending), or null when the
// DPDK heap is exhausted.
arp_entry* arp_entry_create(const struct rte_ether_addr& mac);

// Frees an entry. Requests still waiting on it are given up: the servicer's
// reference on each request and on its query is dropped (a requester that
// still waits times out on its own). Accepts null. The caller holds the
// port's ARP spinlock or is the last user of the cache.
void arp_entry_destroy(arp_entry* entry);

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

// A REASON_ARP request for query, holding one query reference on behalf of
// whoever serves it; null (no reference taken) when the DPDK heap is full.
wait_req* arp_request_create(arp_query* query);

// Servicer side, when it is done with a REASON_ARP request without
// completing it through the cache (answered, or given up): drops the query
// reference the request carried. The request itself is completed or unrefed
// by the caller.
inline void arp_request_release_query(wait_req* req)
{
    arp_query_unref(static_cast<arp_query*>(req->data));
    req->data = nullptr;
}

}}} // namespace ixo::transport::dpdk
