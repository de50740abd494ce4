// A port's ARP table: the entries of the addresses it knows or is resolving,
// bounded, and the rules of ARP as plain functions returning decisions:
//   - an ARP frame in (on_frame): what to learn, the requests to complete
//     and whether to reply;
//   - a resolution request (on_resolve): answered from the table, or left
//     waiting on a pending entry (an ARP request to send), room made in a
//     full table at the cost of an entry nothing depends on.
// The port holds its ARP spinlock around each call; the I/O service
// transmits and completes after it. Nothing here needs an EAL: the entries'
// memory comes from the allocator the table is given (the DPDK heap on a
// port), the time from the caller. Entries that requests wait on and those of
// the remote addresses of attached send links (pin / unpin) are never taken
// out.
//
// What a frame may teach, as the kernel does by default: a request (to any
// address) creates its sender's entry, a reply only completes or updates an
// entry that exists (an unsolicited reply creates none), a frame claiming
// the port's own address is never learned (an address conflict), and an
// entry's MAC, once set, is not replaced by a different one for
// ARP_LOCK_TIME_US.
#pragma once

#include "transport/ixo-dpdk/arp_query.hpp"
#include "transport/ixo-dpdk/wire.hpp"
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <rte_arp.h>
#include <rte_ether.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// Entries a port's ARP table holds when "dpdk_arp_cache_size" is absent: far
// more hosts than a segment this transport serves has, while a flood from
// ever new senders is held to about 4096 x 100 bytes of DPDK heap and map
// nodes per port.
constexpr size_t DEFAULT_ARP_CACHE_SIZE = 4096;

// Requests one pending entry lets wait at once: far more than the attaches
// a program makes to one host at a time, while a retry storm against a host
// that never answers cannot grow the heap without bound.
constexpr size_t MAX_ARP_WAITERS = 64;

// How long an entry keeps a MAC before another ARP frame may replace it: the
// kernel's default neighbour lock time. Of answers that differ within it
// (several proxies, a forger racing the real host) the first one holds; a
// peer that really changed its MAC (a replaced device) is followed once it
// has passed, by its next ARP frame.
constexpr uint64_t ARP_LOCK_TIME_US = 1000000;

// A REASON_ARP request waiting for an answer: the servicer's references on
// the request (given up by completing it) and on its query.
struct arp_waiter
{
    wait_req_ptr req;
    arp_query_ptr query;
};

// One IPv4 address of the table.
struct arp_entry
{
    struct rte_ether_addr mac;       // all zero while the resolution is pending
    std::vector<arp_waiter> waiting; // in arrival order
    uint64_t mac_since_us = 0;       // when mac was last set to a new value
};

enum class arp_learn : uint8_t {
    update,      // a known sender: its MAC is set (changed: see the decision), requests waiting on it completed
    learn,       // a new sender of a request and room for it: a resolved entry is created
    refuse,      // a new sender and the table full: not learned, counted
    no_memory,   // a new sender, room, but no memory for its entry
    bad_sender,  // zero, multicast or the port's own sender MAC: the frame is ignored
    unsolicited, // a reply from a sender without entry: not learned (nobody asked)
    locked,      // a known sender with another MAC within ARP_LOCK_TIME_US: the entry keeps its MAC
    conflict,    // the sender claims the port's own address: never learned, not answered
    probe,       // sender address 0 (an address probe): not learned, answered if for the port
};

// What an ARP frame does for its sender, given whether the table has an
// entry for the sender's address, how many entries it holds and its bound.
inline arp_learn arp_learn_decision(bool sender_known, size_t entries, size_t capacity)
{
    if (sender_known)
        return arp_learn::update;
    return entries < capacity ? arp_learn::learn : arp_learn::refuse;
}

// True when the frame must be answered: an ARP request whose target
// protocol address is the port's.
inline bool arp_wants_reply(const arp_repr& arp, uint32_t port_ipv4)
{
    return arp.opcode == RTE_ARP_OP_REQUEST && arp.target_ipv4 == port_ipv4;
}

inline bool arp_wants_reply(const struct rte_arp_hdr& arp, uint32_t port_ipv4)
{
    return arp_wants_reply(read_arp(arp), port_ipv4);
}

// True when an entry may make room for a new resolution: no request waits on
// it and no attached send link talks to its address.
inline bool arp_entry_droppable(bool has_waiters, bool pinned)
{
    return !has_waiters && !pinned;
}

// True when a resolved entry that took its MAC at since_us may take a
// different one at now_us.
inline bool arp_lock_passed(uint64_t since_us, uint64_t now_us)
{
    return now_us >= since_us && now_us - since_us >= ARP_LOCK_TIME_US;
}

// What an ARP frame in does.
struct arp_frame_decision
{
    arp_learn learned = arp_learn::bad_sender;
    bool reply        = false;        // answer it with the port's reply
    bool changed      = false;        // update: a resolved entry took a different MAC
    struct rte_ether_addr sender_mac; // written into the completed queries
    struct rte_ether_addr old_mac;    // changed or locked: the MAC the entry had
    uint32_t sender_ipv4 = 0;          // network byte order
    std::vector<arp_waiter> completed; // requests to complete now
};

enum class arp_resolve : uint8_t {
    known,     // the entry is resolved: answer at once with mac
    waiting,   // the request waits on a pending entry: send an ARP request
    no_memory, // no memory for a pending entry: the request is stored nowhere
    too_many,  // MAX_ARP_WAITERS requests wait already: the request is refused
};

// What a resolution request does.
struct arp_resolve_decision
{
    arp_resolve outcome = arp_resolve::no_memory;
    struct rte_ether_addr mac; // known: the address's MAC
    bool evicted = false;      // an entry nothing depended on made room
};

// Where the entries' memory comes from: zero-filled blocks, or null.
struct arp_entry_memory
{
    void* (*alloc)(size_t size);
    void (*free)(void* block);
};

// The DPDK heap (rte_zmalloc / rte_free).
arp_entry_memory arp_dpdk_heap();

class arp_table
{
public:
    explicit arp_table(size_t capacity = DEFAULT_ARP_CACHE_SIZE,
        arp_entry_memory memory        = arp_dpdk_heap());
    ~arp_table() { clear(); }

    arp_table(const arp_table&) = delete;
    arp_table& operator=(const arp_table&) = delete;

    size_t capacity() const { return _capacity; }
    size_t size() const { return _entries.size(); }
    bool full() const { return _entries.size() >= _capacity; }
    // The entry of ipv4, or null.
    const arp_entry* find(uint32_t ipv4) const;

    // An ARP frame received at now_us (any monotonic microseconds) by a port
    // with address port_ipv4 (network byte order) and port_mac: learns or
    // updates its sender by the rules above and hands over the requests
    // that waited for it.
    arp_frame_decision on_frame(const arp_repr& frame,
        uint32_t port_ipv4,
        const struct rte_ether_addr& port_mac,
        uint64_t now_us);
    arp_frame_decision on_frame(const struct rte_arp_hdr& frame,
        uint32_t port_ipv4,
        const struct rte_ether_addr& port_mac,
        uint64_t now_us)
    {
        return on_frame(read_arp(frame), port_ipv4, port_mac, now_us);
    }

    // A resolution request for ipv4. waiter is moved into the table when the
    // outcome is waiting, and left with the caller otherwise. A local
    // requester is never refused for room: a full table gives up an entry
    // nothing depends on, if it has one, and otherwise goes beyond its bound.
    // Requests whose requester gave up (nothing but this entry's waiters
    // holds their query any more) leave the entry first; they do not count
    // towards MAX_ARP_WAITERS, nor do they keep an entry from being dropped.
    arp_resolve_decision on_resolve(uint32_t ipv4, arp_waiter& waiter);

    // The remote address of an attached send link: its entry, present or
    // later, is never taken out while pinned. Counted: two links to one host
    // pin it twice. True, with its MAC in mac, when the address is resolved
    // (the link then sends there: the entry may have changed since the
    // link's own resolution).
    bool pin(uint32_t ipv4, struct rte_ether_addr* mac = nullptr);
    // Drops one pin; an address without pins is left alone.
    void unpin(uint32_t ipv4);
    bool pinned(uint32_t ipv4) const { return _pins.count(ipv4) != 0; }

    // Empties the table. Requests still waiting are given up (their
    // submitters time out on their own).
    void clear();

private:
    struct entry_free
    {
        arp_entry_memory memory;
        void operator()(arp_entry* entry) const;
    };
    using entry_ptr = std::unique_ptr<arp_entry, entry_free>;

    // A new entry with mac, or empty without memory.
    entry_ptr _make_entry(const struct rte_ether_addr& mac);
    // Takes out an entry that arp_entry_droppable() allows; false if none.
    bool _drop_victim();
    // Drops the waiters of entry whose requesters gave up.
    static void _drop_abandoned(arp_entry& entry);

    size_t _capacity;
    arp_entry_memory _memory;
    std::unordered_map<uint32_t, entry_ptr> _entries;
    std::unordered_map<uint32_t, unsigned> _pins;
};

}}} // namespace ixo::transport::dpdk
