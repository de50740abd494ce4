#include "transport/ixo-dpdk/arp_table.hpp"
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

arp_table::arp_table(size_t capacity, arp_entry_memory memory)
    : _capacity(capacity), _memory(memory)
{
}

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

arp_frame_decision arp_table::on_frame(const arp_repr& frame,
    uint32_t port_ipv4,
    const struct rte_ether_addr& port_mac,
    uint64_t now_us)
{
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
    auto it = _entries.find(sender_ipv4);
    if (it == _entries.end() && frame.opcode != RTE_ARP_OP_REQUEST) {
        d.learned = arp_learn::unsolicited;
        return d;
    }
    d.learned = arp_learn_decision(it != _entries.end(), _entries.size(), _capacity);
    switch (d.learned) {
        case arp_learn::update: {
            arp_entry& entry = *it->second;
            const bool pending = rte_is_zero_ether_addr(&entry.mac);
            if (!pending && !rte_is_same_ether_addr(&entry.mac, &d.sender_mac)) {
                rte_ether_addr_copy(&entry.mac, &d.old_mac);
                if (!arp_lock_passed(entry.mac_since_us, now_us)) {
                    d.learned = arp_learn::locked;
                    break;
                }
                d.changed = true;
            }
            if (pending || d.changed) {
                rte_ether_addr_copy(&d.sender_mac, &entry.mac);
                entry.mac_since_us = now_us;
            }
            d.completed = std::move(entry.waiting);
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
            _entries.emplace(sender_ipv4, std::move(entry));
            break;
        }
        default:
            break; // refused: a sender nobody asked for would only grow the heap
    }
    return d;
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
            _entries.erase(it);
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
}

}}} // namespace ixo::transport::dpdk
