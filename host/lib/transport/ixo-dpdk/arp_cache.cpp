/*
 * Maps IPv4 addresses to entries and counts pins per address, so that eviction passes over entries
 * still in use. It never frees an entry itself.
 */
#include "transport/ixo-dpdk/arp_cache.hpp"

namespace ixo { namespace transport { namespace dpdk {

arp_entry* arp_cache::find(uint32_t ipv4) const
{
    auto it = _entries.find(ipv4);
    return it == _entries.end() ? nullptr : it->second;
}

bool arp_cache::insert_learned(uint32_t ipv4, arp_entry* entry)
{
    if (entry == nullptr || full())
        return false;
    // False also for an address already present: the old entry stays and the caller keeps the new
    // one.
    return _entries.emplace(ipv4, entry).second;
}

void arp_cache::insert_pending(uint32_t ipv4, arp_entry* entry)
{
    if (entry != nullptr)
        _entries.emplace(ipv4, entry);
}

arp_entry* arp_cache::take_victim()
{
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        arp_entry* entry = it->second;
        if (arp_entry_droppable(!entry->waiting.empty(), pinned(it->first))) {
            // Unlinked here, so destroying it falls to the caller.
            _entries.erase(it);
            return entry;
        }
    }
    return nullptr;
}

void arp_cache::pin(uint32_t ipv4)
{
    ++_pins[ipv4];
}

void arp_cache::unpin(uint32_t ipv4)
{
    auto it = _pins.find(ipv4);
    if (it == _pins.end())
        return;
    // Pins nest: after two pin() calls, the first unpin() leaves 1.
    if (--it->second == 0)
        _pins.erase(it);
}

}}} // namespace ixo::transport::dpdk
