#include "transport/arp/arp_table.hpp"
#include <rte_malloc.h>
#include <new>
#include <utility>

namespace ixo { namespace transport { namespace dpdk {

namespace {

void* dpdk_alloc(size_t size)
{
    return rte_zmalloc("arp_entry", size, 0);
}

} // namespace

arp_entry_memory arp_dpdk_heap()
{
    return arp_entry_memory{&dpdk_alloc, &rte_free};
}

void arp_table::entry_free::operator()(arp_entry* entry) const
{
    entry->~arp_entry();
    memory.free(entry);
}

arp_table::arp_table(size_t capacity, arp_entry_memory memory) : _capacity(capacity), _memory(memory) {}

const arp_entry* arp_table::find(uint32_t ipv4) const
{
    auto it = _entries.find(ipv4);
    return it == _entries.end() ? nullptr : it->second.get();
}

arp_table::entry_ptr arp_table::_make_entry(const struct rte_ether_addr& mac)
{
    void* mem = _memory.alloc(sizeof(arp_entry));
    if (mem == nullptr)
        return entry_ptr(nullptr, entry_free{_memory});
    entry_ptr entry(new (mem) arp_entry(), entry_free{_memory});
    rte_ether_addr_copy(&mac, &entry->mac);
    return entry;
}

arp_frame_decision arp_table::on_frame(const arp_repr& frame, const rx_port_addr& port, uint64_t now_us)
{
    const uint32_t port_ipv4              = port.ipv4;
    const struct rte_ether_addr& port_mac = port.mac;
    arp_frame_decision d;
    d.sender_mac               = frame.sender_mac;
    d.sender_ipv4              = frame.sender_ipv4;
    const uint32_t sender_ipv4 = frame.sender_ipv4;
    // A zero or multicast sender address is no host's: learning it would
    // complete waiting resolutions with it, and a reply would go nowhere.
    // The port's own MAC is its own frame come back (a loop, a hairpin).
    if (!rte_is_valid_assigned_ether_addr(&d.sender_mac)
        || rte_is_same_ether_addr(&d.sender_mac, &port_mac)) {
        d.learned = arp_learn::bad_sender;
        return d;
    }
    // Another host with the port's address: learning it would send the
    // port's own traffic there, answering it would argue with it.
    if (sender_ipv4 == port_ipv4) {
        d.learned = arp_learn::conflict;
        return d;
    }
    d.reply = arp_wants_reply(frame, port_ipv4);
    // A host that probes for an address it wants (RFC 5227) has none yet.
    if (sender_ipv4 == 0) {
        d.learned = arp_learn::probe;
        return d;
    }
    // The port reaches only its own subnet: a host outside it that asks is
    // on another network sharing the segment, or forges.
    if (frame.opcode == RTE_ARP_OP_REQUEST && ((sender_ipv4 ^ port_ipv4) & port.netmask) != 0) {
        d.learned = arp_learn::other_subnet;
        d.reply   = false;
        return d;
    }
    auto it = _entries.find(sender_ipv4);
    if (it == _entries.end() && frame.opcode != RTE_ARP_OP_REQUEST) {
        d.learned = arp_learn::unsolicited;
        return d;
    }
    d.learned = arp_learn_decision(it != _entries.end(), _entries.size(), _capacity);
    switch (d.learned) {
        case arp_learn::update: {
            arp_entry& entry = *it->second;
            if (!rte_is_zero_ether_addr(&entry.mac)) {
                _on_known(entry, sender_ipv4, now_us, d);
                break;
            }
            rte_ether_addr_copy(&d.sender_mac, &entry.mac);
            entry.mac_since_us = now_us;
            entry.heard_us     = now_us;
            d.completed        = std::move(entry.waiting);
            entry.waiting.clear();
            break;
        }
        case arp_learn::learn: {
            entry_ptr entry = _make_entry(d.sender_mac);
            if (!entry) {
                // Nothing is answered either: the sender is not reachable
                // without an entry.
                d.learned = arp_learn::no_memory;
                d.reply   = false;
                return d;
            }
            entry->mac_since_us = now_us;
            entry->heard_us     = now_us;
            _entries.emplace(sender_ipv4, std::move(entry));
            break;
        }
        default: break; // refused: a sender nobody asked for would only grow the heap
    }
    return d;
}

void arp_table::_on_known(arp_entry& entry, uint32_t ipv4, uint64_t now_us, arp_frame_decision& d)
{
    rte_ether_addr_copy(&entry.mac, &d.old_mac);
    const bool logged_lately =
        entry.conflict_logged && now_us - entry.conflict_log_us < _timing.conflict_log_us;
    auto note_conflict = [&] {
        d.learned = arp_learn::refuted;
        d.refuted = true;
        if (!logged_lately) {
            d.log_conflict        = true;
            entry.conflict_logged = true;
            entry.conflict_log_us = now_us;
        }
    };
    if (rte_is_same_ether_addr(&entry.mac, &d.sender_mac)) {
        // The host speaks with the MAC the entry has: alive there.
        entry.heard_us = now_us;
        if (entry.probe == arp_probe::claim) {
            // The claim contradicts a live host.
            rte_ether_addr_copy(&entry.claimed, &d.claimed_mac);
            entry.refuted_us = now_us;
            note_conflict();
            d.learned = arp_learn::update;
        }
        if (entry.probe != arp_probe::none) {
            entry.probe = arp_probe::none;
            _probing.erase(ipv4);
        }
        return;
    }
    if (entry.probe == arp_probe::broadcast) {
        // Its old MAC stayed silent to every probe: the first answer wins.
        d.changed = true;
    } else if (!arp_lock_passed(entry.mac_since_us, now_us)) {
        d.learned = arp_learn::locked;
        return;
    } else if (entry.refuted_us != 0 && now_us - entry.refuted_us < ARP_LOCK_TIME_US) {
        // The old MAC answered a claim a moment ago; asking it again for
        // every frame of a flood would only echo the flood.
        rte_ether_addr_copy(&d.sender_mac, &d.claimed_mac);
        note_conflict();
        return;
    } else {
        // Believed only once the old MAC has been asked and stayed silent.
        d.learned = arp_learn::confirming;
        rte_ether_addr_copy(&d.sender_mac, &entry.claimed);
        if (entry.probe != arp_probe::claim) {
            _start_probe(entry, ipv4, arp_probe::claim, now_us);
            d.probe = true;
        }
        return;
    }
    rte_ether_addr_copy(&d.sender_mac, &entry.mac);
    entry.mac_since_us = now_us;
    entry.heard_us     = now_us;
    entry.probe        = arp_probe::none;
    _probing.erase(ipv4);
}

void arp_table::_start_probe(arp_entry& entry, uint32_t ipv4, arp_probe kind, uint64_t now_us)
{
    entry.probe          = kind;
    entry.probes_sent    = 1;
    entry.probe_start_us = now_us;
    entry.probe_us       = now_us;
    _probing.insert(ipv4);
}

void arp_table::on_tick(uint64_t now_us, std::vector<arp_action>& out)
{
    // Entries in use not heard from for a while are asked.
    for (const auto& pin : _pins) {
        auto it = _entries.find(pin.first);
        if (it == _entries.end())
            continue;
        arp_entry& entry = *it->second;
        if (rte_is_zero_ether_addr(&entry.mac) || entry.probe != arp_probe::none
            || now_us - entry.heard_us < _timing.reachable_us)
            continue;
        _start_probe(entry, pin.first, arp_probe::refresh, now_us);
        out.push_back(arp_action{arp_action::probe, pin.first, entry.mac, entry.mac});
    }
    for (auto p = _probing.begin(); p != _probing.end();) {
        auto it = _entries.find(*p);
        if (it == _entries.end()) {
            p = _probing.erase(p);
            continue;
        }
        _tick_probe(*it->second, *p, now_us, out);
        p = it->second->probe == arp_probe::none ? _probing.erase(p) : std::next(p);
    }
    _age(now_us, out);
}

void arp_table::_tick_probe(arp_entry& entry, uint32_t ipv4, uint64_t now_us, std::vector<arp_action>& out)
{
    const uint64_t since_start = now_us - entry.probe_start_us;
    switch (entry.probe) {
        case arp_probe::claim:
            if (since_start >= _timing.confirm_us) {
                // Nobody answered at the old MAC: the claim was a move.
                out.push_back(arp_action{arp_action::moved, ipv4, entry.claimed, entry.mac});
                rte_ether_addr_copy(&entry.claimed, &entry.mac);
                entry.mac_since_us = now_us;
                entry.heard_us     = now_us;
                entry.probe        = arp_probe::none;
            } else if (entry.probes_sent < 2 && since_start >= _timing.confirm_us / 2) {
                // Once more, in case the first probe or its answer was lost.
                ++entry.probes_sent;
                entry.probe_us = now_us;
                out.push_back(arp_action{arp_action::probe, ipv4, entry.mac, entry.mac});
            }
            break;
        case arp_probe::refresh:
        case arp_probe::broadcast:
            // No link uses it any more: nothing to keep fresh.
            if (!pinned(ipv4)) {
                entry.probe = arp_probe::none;
                break;
            }
            _tick_in_use(entry, ipv4, now_us, out);
            break;
        case arp_probe::none: break;
    }
}

void arp_table::_tick_in_use(arp_entry& entry, uint32_t ipv4, uint64_t now_us, std::vector<arp_action>& out)
{
    if (now_us - entry.probe_us < _timing.retrans_us)
        return;
    const bool unicast = entry.probe == arp_probe::refresh;
    if (entry.probes_sent < (unicast ? _timing.ucast_probes : _timing.mcast_probes)) {
        ++entry.probes_sent;
        entry.probe_us = now_us;
        out.push_back(
            arp_action{unicast ? arp_action::probe : arp_action::broadcast, ipv4, entry.mac, entry.mac});
        return;
    }
    if (unicast) {
        // Silent at its MAC: whoever has the address now may answer.
        out.push_back(arp_action{arp_action::stale, ipv4, entry.mac, entry.mac});
        _start_probe(entry, ipv4, arp_probe::broadcast, now_us);
        out.push_back(arp_action{arp_action::broadcast, ipv4, entry.mac, entry.mac});
        return;
    }
    // Nobody answers: the links keep the last MAC known, and the entry is
    // asked again after reachable_us.
    entry.probe    = arp_probe::none;
    entry.heard_us = now_us;
}

void arp_table::_age(uint64_t now_us, std::vector<arp_action>& out)
{
    const size_t buckets = _entries.bucket_count();
    if (_entries.empty() || buckets == 0)
        return;
    uint32_t gone[ARP_GC_BATCH];
    size_t n_gone = 0;
    size_t seen   = 0;
    // Empty buckets cost a look too: bounded apart from the entries.
    const size_t start = _gc_bucket;
    for (size_t b = 0; b < buckets && b < 4 * ARP_GC_BATCH && seen < ARP_GC_BATCH; ++b) {
        const size_t bucket = (start + b) % buckets;
        for (auto e = _entries.begin(bucket); e != _entries.end(bucket) && n_gone < ARP_GC_BATCH; ++e) {
            ++seen;
            arp_entry& entry = *e->second;
            if (pinned(e->first))
                continue;
            _drop_abandoned(entry);
            if (!entry.waiting.empty())
                continue;
            // A pending entry nobody waits for any more, or a resolved one
            // its host has not spoken for in stale_us.
            if (rte_is_zero_ether_addr(&entry.mac) || now_us - entry.heard_us >= _timing.stale_us)
                gone[n_gone++] = e->first;
        }
        _gc_bucket = bucket + 1;
    }
    for (size_t i = 0; i < n_gone; ++i) {
        auto it             = _entries.find(gone[i]);
        const bool resolved = !rte_is_zero_ether_addr(&it->second->mac);
        if (resolved)
            out.push_back(arp_action{arp_action::expired, gone[i], it->second->mac, it->second->mac});
        _erase(it);
    }
}

void arp_table::_erase(std::unordered_map<uint32_t, entry_ptr>::iterator it)
{
    _probing.erase(it->first);
    _entries.erase(it);
}

arp_resolve_decision arp_table::on_resolve(uint32_t ipv4, arp_waiter& waiter)
{
    arp_resolve_decision d;
    auto it = _entries.find(ipv4);
    if (it != _entries.end()) {
        arp_entry& entry = *it->second;
        if (!rte_is_zero_ether_addr(&entry.mac)) {
            d.outcome = arp_resolve::known;
            rte_ether_addr_copy(&entry.mac, &d.mac);
            return d;
        }
        _drop_abandoned(entry);
        if (entry.waiting.size() >= MAX_ARP_WAITERS) {
            d.outcome = arp_resolve::too_many;
            return d;
        }
        entry.waiting.push_back(std::move(waiter));
        d.outcome = arp_resolve::waiting;
        return d;
    }
    const struct rte_ether_addr zero = {};
    entry_ptr entry                  = _make_entry(zero);
    if (!entry) {
        d.outcome = arp_resolve::no_memory;
        return d;
    }
    if (full())
        d.evicted = _drop_victim();
    entry->waiting.push_back(std::move(waiter));
    _entries.emplace(ipv4, std::move(entry));
    d.outcome = arp_resolve::waiting;
    return d;
}

void arp_table::_drop_abandoned(arp_entry& entry)
{
    // A query is held by its requester while it waits, and by every request
    // for it that is still queued; when the waiters here hold all its
    // references, nobody will read the answer.
    auto abandoned = [&entry](const arp_waiter& w) {
        if (!w.query)
            return false;
        long held = 0;
        for (const arp_waiter& other : entry.waiting)
            held += other.query.get() == w.query.get() ? 1 : 0;
        return w.query->refs.load(std::memory_order_acquire) == held;
    };
    std::vector<arp_waiter>& waiting = entry.waiting;
    size_t kept                      = 0;
    std::vector<bool> drop(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i)
        drop[i] = abandoned(waiting[i]);
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (!drop[i])
            waiting[kept++] = std::move(waiting[i]);
    }
    waiting.resize(kept);
}

bool arp_table::_drop_victim()
{
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        _drop_abandoned(*it->second);
        if (arp_entry_droppable(!it->second->waiting.empty(), pinned(it->first))) {
            _erase(it);
            return true;
        }
    }
    return false;
}

bool arp_table::pin(uint32_t ipv4, struct rte_ether_addr* mac)
{
    ++_pins[ipv4];
    const arp_entry* entry = find(ipv4);
    if (entry == nullptr || rte_is_zero_ether_addr(&entry->mac))
        return false;
    if (mac != nullptr)
        rte_ether_addr_copy(&entry->mac, mac);
    return true;
}

void arp_table::unpin(uint32_t ipv4)
{
    auto it = _pins.find(ipv4);
    if (it == _pins.end())
        return;
    if (--it->second == 0)
        _pins.erase(it);
}

void arp_table::clear()
{
    for (auto& e : _entries) {
        // A submitter still waiting looks again now; it times out on its own.
        for (arp_waiter& w : e.second->waiting) {
            if (w.req)
                w.req->cond.notify_one();
        }
    }
    _entries.clear();
    _probing.clear();
}

}}} // namespace ixo::transport::dpdk
