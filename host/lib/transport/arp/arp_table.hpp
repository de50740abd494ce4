// A port's ARP table: the entries of the addresses it knows or is resolving,
// bounded, and the rules of ARP as plain functions returning decisions:
//   - an ARP frame in (on_frame): what to learn, the requests to complete
//     and whether to reply;
//   - a resolution request (on_resolve): answered from the table, or left
//     waiting on a pending entry (an ARP request to send), room made in a
//     full table at the cost of an entry nothing depends on;
//   - the clock (on_tick): the probes due, the moves confirmed by silence,
//     the entries aged out.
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
// ARP_LOCK_TIME_US. Beyond the kernel's defaults:
//   - a request from outside the port's subnet is neither learned nor
//     answered (the kernel's arp_ignore=2);
//   - a claim of another MAC for a resolved entry is confirmed before it is
//     believed: the port asks the old MAC by unicast, and only if it stays
//     silent for confirm_us does the entry move. If it answers, the claim is
//     a conflict and the entry keeps its MAC (RFC 5227's view: a claim that
//     contradicts a live host is not a move);
//   - an entry in use (pinned) not heard from for reachable_us is probed by
//     unicast, and once ucast_probes went unanswered asked for by broadcast,
//     whose answer it takes at once; entries nothing uses go after stale_us
//     without a word from their host.
#pragma once

#include "transport/arp/arp_query.hpp"
#include "transport/wire/rx_classify.hpp"
#include "transport/wire/wire.hpp"
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <rte_arp.h>
#include <rte_ether.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// Entries a port's ARP table holds when "dpdk_arp_cache_size" is absent: far
// more hosts than a segment this transport serves has, while a flood from
// ever new senders is held to about 4096 x 250 bytes of DPDK heap and map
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
// has passed, by its next ARP frame and the silence of its old MAC. Also the
// time after the old MAC answered a claim in which further claims are
// refuted without asking it again.
constexpr uint64_t ARP_LOCK_TIME_US = 1000000;

// Entries a tick looks at for aging: a full table is gone through in about
// a second at a tick every 10 ms, at a cost of a few microseconds a tick.
constexpr size_t ARP_GC_BATCH = 64;

// The clock of an entry's checks, in microseconds; the kernel's neighbour
// defaults where it has one. Tests shorten them (arp_table::set_timing).
struct arp_timing
{
    // How long a claim of another MAC waits for the old MAC to answer its
    // probe (sent again halfway): a live host on the segment answers within
    // a millisecond, and a real move still lands well within a second.
    uint64_t confirm_us = 300000;
    // Use without a word from the host before an entry in use is probed:
    // the kernel's base_reachable_time.
    uint64_t reachable_us = 30000000;
    // Between two probes of an entry in use: the kernel's retrans_time.
    uint64_t retrans_us = 1000000;
    // Unicast probes before the entry is stale and asked for by broadcast,
    // and broadcast requests before the port waits reachable_us again: the
    // kernel's ucast_solicit and mcast_solicit.
    unsigned ucast_probes = 3;
    unsigned mcast_probes = 3;
    // An entry nothing uses goes after this long without a word from its
    // host: the kernel's gc_stale_time.
    uint64_t stale_us = 60000000;
    // One conflict line per address within this.
    uint64_t conflict_log_us = 10000000;
};

// What a resolved entry is waiting for.
enum class arp_probe : uint8_t {
    none,
    claim,     // another MAC was claimed: the old MAC is asked by unicast
    refresh,   // in use and not heard for reachable_us: asked by unicast
    broadcast, // the unicast probes went unanswered (stale): asked by broadcast
};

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
    uint64_t mac_since_us   = 0;     // when mac was last set to a new value
    uint64_t heard_us       = 0;     // when the host last spoke ARP with mac
    arp_probe probe         = arp_probe::none;
    uint8_t probes_sent     = 0;   // of the current probe
    uint64_t probe_start_us = 0;   // when the current probe began
    uint64_t probe_us       = 0;   // when its last frame went out
    struct rte_ether_addr claimed; // claim: the newest MAC claimed
    uint64_t refuted_us      = 0;  // when the old MAC last answered a claim
    uint64_t conflict_log_us = 0;  // when a conflict of this address was last logged
    bool conflict_logged     = false;
};

enum class arp_learn : uint8_t {
    update,    // a known sender: its MAC is set (changed: see the decision), requests waiting on it completed
    learn,     // a new sender of a request and room for it: a resolved entry is created
    refuse,    // a new sender and the table full: not learned, counted
    no_memory, // a new sender, room, but no memory for its entry
    bad_sender,   // zero, multicast or the port's own sender MAC: the frame is ignored
    unsolicited,  // a reply from a sender without entry: not learned (nobody asked)
    locked,       // a known sender with another MAC within ARP_LOCK_TIME_US: the entry keeps its MAC
    conflict,     // the sender claims the port's own address: never learned, not answered
    probe,        // sender address 0 (an address probe): not learned, answered if for the port
    other_subnet, // a request from outside the port's subnet: neither learned nor answered
    confirming,   // a known sender claims another MAC: held until the old MAC is asked
    refuted,      // a claim of another MAC that the old MAC contradicted: the entry keeps its MAC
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
    bool reply        = false; // answer it with the port's reply
    bool changed      = false; // update: a resolved entry took a different MAC
    bool probe        = false; // confirming: ask old_mac by unicast now
    // refuted: the old MAC answered a claim now (update from it) or a short
    // while ago (a claim within the lock time of that answer); log_conflict:
    // the first such claim of this address within conflict_log_us.
    bool refuted      = false;
    bool log_conflict = false;
    struct rte_ether_addr sender_mac; // written into the completed queries
    // changed, locked, confirming, refuted: the MAC the entry has (had)
    struct rte_ether_addr old_mac;
    struct rte_ether_addr claimed_mac; // refuted: the MAC that was claimed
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

// What the clock asks for: a frame to send, a move to follow, a change to
// count.
struct arp_action
{
    enum kind_t : uint8_t {
        probe,     // send a unicast ARP request for ipv4 to mac
        broadcast, // send a broadcast ARP request for ipv4
        moved,     // a claim stood unanswered: ipv4 moved from old_mac to mac
        stale,     // the entry in use at old_mac did not answer its probes
        expired,   // an entry nothing used was dropped
    } kind;
    uint32_t ipv4;
    struct rte_ether_addr mac;
    struct rte_ether_addr old_mac;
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
    explicit arp_table(size_t capacity = DEFAULT_ARP_CACHE_SIZE, arp_entry_memory memory = arp_dpdk_heap());
    ~arp_table() { clear(); }

    arp_table(const arp_table&)            = delete;
    arp_table& operator=(const arp_table&) = delete;

    size_t capacity() const { return _capacity; }
    size_t size() const { return _entries.size(); }
    bool full() const { return _entries.size() >= _capacity; }
    // The entry of ipv4, or null.
    const arp_entry* find(uint32_t ipv4) const;

    const arp_timing& timing() const { return _timing; }
    void set_timing(const arp_timing& timing) { _timing = timing; }

    // An ARP frame received at now_us (any monotonic microseconds) by a port
    // with the addresses port (network byte order): learns or updates its
    // sender by the rules above and hands over the requests that waited for
    // it.
    arp_frame_decision on_frame(const arp_repr& frame, const rx_port_addr& port, uint64_t now_us);
    arp_frame_decision on_frame(const struct rte_arp_hdr& frame, const rx_port_addr& port, uint64_t now_us)
    {
        return on_frame(read_arp(frame), port, now_us);
    }

    // The clock at now_us: appends to out the probes due, the claims that
    // stood unanswered (moved), the entries in use gone stale, and the
    // unused entries aged out among the next ARP_GC_BATCH entries looked at.
    // Call it every few milliseconds; it looks at the entries in use and
    // those being probed, not the whole table.
    void on_tick(uint64_t now_us, std::vector<arp_action>& out);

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
    // What a frame from a known sender with a resolved entry does.
    void _on_known(arp_entry& entry, uint32_t ipv4, uint64_t now_us, arp_frame_decision& d);
    // Starts a probe of entry (the first frame goes out now).
    void _start_probe(arp_entry& entry, uint32_t ipv4, arp_probe kind, uint64_t now_us);
    // One probe's next step at now_us; those of an entry in use.
    void _tick_probe(arp_entry& entry, uint32_t ipv4, uint64_t now_us, std::vector<arp_action>& out);
    void _tick_in_use(arp_entry& entry, uint32_t ipv4, uint64_t now_us, std::vector<arp_action>& out);
    // Ages out unused entries among the next ARP_GC_BATCH.
    void _age(uint64_t now_us, std::vector<arp_action>& out);
    void _erase(std::unordered_map<uint32_t, entry_ptr>::iterator it);

    size_t _capacity;
    arp_entry_memory _memory;
    arp_timing _timing;
    std::unordered_map<uint32_t, entry_ptr> _entries;
    std::unordered_map<uint32_t, unsigned> _pins;
    std::unordered_set<uint32_t> _probing; // entries whose probe is not none
    size_t _gc_bucket = 0;                 // where aging goes on
};

}}} // namespace ixo::transport::dpdk
