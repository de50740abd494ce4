// libFuzzer target for a port's bounded ARP cache driven the way the I/O
// service's ARP handling drives it: received ARP frames teach it their
// senders, resolution requests add pending entries (making room when full),
// send links pin and unpin addresses. A model of what the cache must hold is
// kept beside it and compared after every step.
//
// Input: byte 0 sets the bound (1 + byte % 8); then steps of 3 bytes
// [operation][host][argument] over 16 hosts 10.0.0.0..15:
//   operation % 4 == 0  ARP frame from host, sender MAC ending in argument
//                 == 1  resolution request for host
//                 == 2  pin host (a send link attached to it)
//                 == 3  unpin host
#include "transport/ixo-dpdk/arp_cache.hpp"
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace ixo::transport::dpdk;

namespace {

constexpr unsigned NUM_HOSTS = 16; // few, so addresses repeat and the cache fills

[[noreturn]] void fail(const char* what, size_t step)
{
    std::fprintf(stderr, "arp_cache_fuzz: property violated at step %zu: %s\n", step, what);
    std::abort();
}

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fail(#cond, step);                                                                     \
    } while (0)

// Stands in for a waiting request; the cache only looks at whether an
// entry's waiting list is empty, and this harness frees entries itself.
wait_req* const WAITER = reinterpret_cast<wait_req*>(static_cast<uintptr_t>(0x1000));

struct model_entry
{
    arp_entry* entry;
    uint8_t mac_last; // last MAC byte while resolved
    bool resolved;
};

uint32_t host_ipv4(uint8_t host)
{
    return rte_cpu_to_be_32(0x0a000000u | (host % NUM_HOSTS));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t capacity = 1 + data[0] % 8;
    arp_cache cache(capacity);
    std::map<uint32_t, model_entry> model;
    std::map<uint32_t, unsigned> pins;
    size_t step = 0;

    for (size_t pos = 1; pos + 3 <= size; pos += 3, ++step) {
        const uint8_t op    = data[pos] % 4;
        const uint32_t ipv4 = host_ipv4(data[pos + 1]);
        const uint8_t arg   = data[pos + 2];
        auto known          = model.find(ipv4);

        if (op == 0) {
            // A received ARP frame: learn or update its sender.
            struct rte_ether_addr mac = {{0x02, 0, 0, 0, 0, arg}};
            switch (cache.decide(ipv4)) {
                case arp_learn::update: {
                    CHECK(known != model.end());
                    arp_entry* entry = cache.find(ipv4);
                    CHECK(entry == known->second.entry);
                    entry->mac = mac;
                    entry->waiting.clear(); // completed
                    known->second.resolved = true;
                    known->second.mac_last = arg;
                    break;
                }
                case arp_learn::learn: {
                    CHECK(known == model.end());
                    CHECK(model.size() < capacity);
                    auto* entry = new arp_entry();
                    entry->mac  = mac;
                    CHECK(cache.insert_learned(ipv4, entry));
                    model[ipv4] = {entry, arg, true};
                    break;
                }
                case arp_learn::refuse:
                    // Only a new sender, only when full; nothing changes.
                    CHECK(known == model.end());
                    CHECK(model.size() >= capacity);
                    break;
            }
        } else if (op == 1) {
            // A resolution request: answered from a resolved entry, queued on
            // a pending one, or a new pending entry, room made if possible.
            arp_entry* entry = cache.find(ipv4);
            CHECK((entry != nullptr) == (known != model.end()));
            if (entry != nullptr) {
                CHECK(entry == known->second.entry);
                if (known->second.resolved)
                    CHECK(entry->mac.addr_bytes[5] == known->second.mac_last);
                else
                    entry->waiting.push_back(WAITER);
            } else {
                if (cache.full()) {
                    arp_entry* victim = cache.take_victim();
                    if (victim == nullptr) {
                        // Nothing may go: every entry is waited on or pinned.
                        for (const auto& m : model)
                            CHECK(!m.second.entry->waiting.empty() || pins.count(m.first) != 0);
                    } else {
                        auto v = model.begin();
                        while (v != model.end() && v->second.entry != victim)
                            ++v;
                        CHECK(v != model.end());
                        CHECK(victim->waiting.empty());
                        CHECK(pins.count(v->first) == 0);
                        CHECK(cache.find(v->first) == nullptr);
                        model.erase(v);
                        delete victim;
                    }
                }
                auto* pending = new arp_entry();
                pending->waiting.push_back(WAITER);
                cache.insert_pending(ipv4, pending);
                model[ipv4] = {pending, 0, false};
            }
        } else if (op == 2) {
            cache.pin(ipv4);
            ++pins[ipv4];
        } else {
            cache.unpin(ipv4);
            auto p = pins.find(ipv4);
            if (p != pins.end() && --p->second == 0)
                pins.erase(p);
        }

        // The cache holds exactly the model's entries and pins.
        CHECK(cache.size() == model.size());
        for (const auto& m : model)
            CHECK(cache.find(m.first) == m.second.entry);
        for (uint8_t h = 0; h < NUM_HOSTS; ++h) {
            const uint32_t a = host_ipv4(h);
            CHECK(cache.pinned(a) == (pins.count(a) != 0));
            if (model.count(a) == 0)
                CHECK(cache.find(a) == nullptr);
        }
        CHECK(cache.full() == (model.size() >= capacity));
    }

    // Every entry once, then none (a leak or a double free shows under ASan).
    size_t freed = 0;
    cache.clear([&](arp_entry* e) {
        ++freed;
        delete e;
    });
    CHECK(freed == model.size());
    CHECK(cache.size() == 0);
    return 0;
}
