// A port's ARP cache, bounded, and the decisions ARP handling makes over it.
//
// Nothing here needs an EAL: the cache only keeps pointers to entries that
// its user creates and frees (arp_entry_create / arp_entry_destroy on a
// port; plain `new arp_entry()` in tests and fuzz targets), and the
// decisions are plain functions of plain values. The I/O service's ARP
// handling is built from them:
//   - every ARP frame: arp_learn_decision() for its sender (update a known
//     one, learn a new one while there is room, else refuse and count it),
//     then arp_wants_reply() for the answer (a request, opcode 1, for the
//     port's own address; whether the sender was learned does not matter);
//   - a resolution request for an address the cache lacks: when the cache is
//     full, take_victim() frees the room of an entry nothing depends on,
//     and the new pending entry is created whatever that gives (a local
//     requester is never refused).
// Entries that requests wait on and those of the remote addresses of
// attached send links (pin / unpin) are never taken out.
#pragma once

#include "transport/ixo-dpdk/arp.hpp"
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace ixo { namespace transport { namespace dpdk {

// Entries a port's ARP cache holds when "dpdk_arp_cache_size" is absent: far
// more hosts than a segment this transport serves has, while a flood from
// ever new senders is held to about 4096 x 100 bytes of DPDK heap and map
// nodes per port.
constexpr size_t DEFAULT_ARP_CACHE_SIZE = 4096;

enum class arp_learn : uint8_t {
    update, // a known sender: its MAC is refreshed, requests waiting on it completed
    learn,  // a new sender and room for it: a resolved entry is created
    refuse, // a new sender and the cache full: not learned, counted
};

// What an ARP frame does for its sender, given whether the cache has an
// entry for the sender's address, how many entries it holds and its bound.
inline arp_learn arp_learn_decision(bool sender_known, size_t entries, size_t capacity)
{
    if (sender_known)
        return arp_learn::update;
    return entries < capacity ? arp_learn::learn : arp_learn::refuse;
}

// True when the frame must be answered: an ARP request (opcode 1) whose
// target protocol address is the port's (network byte order). Opcode as
// carried in the frame, network byte order.
inline bool arp_wants_reply(uint16_t opcode_be, uint32_t target_ipv4, uint32_t port_ipv4)
{
    return rte_be_to_cpu_16(opcode_be) == RTE_ARP_OP_REQUEST && target_ipv4 == port_ipv4;
}

inline bool arp_wants_reply(const struct rte_arp_hdr& arp, uint32_t port_ipv4)
{
    return arp_wants_reply(arp.arp_opcode, arp.arp_data.arp_tip, port_ipv4);
}

// True when an entry may make room for a new resolution: no request waits on
// it and no attached send link talks to its address.
inline bool arp_entry_droppable(bool has_waiters, bool pinned)
{
    return !has_waiters && !pinned;
}

// IPv4 address (network byte order) to entry, at most capacity() entries
// through insert_learned(); insert_pending() may go beyond when nothing can
// make room. Not locked: the port's ARP spinlock guards it.
class arp_cache
{
public:
    explicit arp_cache(size_t capacity = DEFAULT_ARP_CACHE_SIZE) : _capacity(capacity) {}

    arp_cache(const arp_cache&) = delete;
    arp_cache& operator=(const arp_cache&) = delete;

    size_t capacity() const { return _capacity; }
    size_t size() const { return _entries.size(); }
    bool full() const { return _entries.size() >= _capacity; }

    // The entry of ipv4, or null.
    arp_entry* find(uint32_t ipv4) const;

    // What an ARP frame from sender_ipv4 does (arp_learn_decision).
    arp_learn decide(uint32_t sender_ipv4) const
    {
        return arp_learn_decision(find(sender_ipv4) != nullptr, size(), _capacity);
    }

    // Stores a learned entry for an address without one; false (nothing
    // stored, the entry still the caller's) when the cache is full, the
    // address has an entry or entry is null.
    bool insert_learned(uint32_t ipv4, arp_entry* entry);
    // Stores the pending entry of a resolution for an address without one,
    // full or not; make room with take_victim() first. Null is ignored.
    void insert_pending(uint32_t ipv4, arp_entry* entry);

    // Takes out an entry that arp_entry_droppable() allows and returns it for
    // the caller to free; null when every entry is needed.
    arp_entry* take_victim();

    // The remote address of an attached send link: its entry, present or
    // later, is never taken out while pinned. Counted: two links to one host
    // pin it twice.
    void pin(uint32_t ipv4);
    // Drops one pin; an address without pins is left alone.
    void unpin(uint32_t ipv4);
    bool pinned(uint32_t ipv4) const { return _pins.count(ipv4) != 0; }

    // Empties the cache, calling fn(entry) for every entry (which frees it).
    template <typename Fn>
    void clear(Fn fn)
    {
        for (auto& e : _entries)
            fn(e.second);
        _entries.clear();
    }

private:
    size_t _capacity;
    std::unordered_map<uint32_t, arp_entry*> _entries;
    std::unordered_map<uint32_t, unsigned> _pins;
};

}}} // namespace ixo::transport::dpdk
