// libFuzzer target for a port's bounded ARP table driven the way the I/O
// service's ARP handling drives it: received ARP frames teach it their
// senders (and hand over the requests waiting for them), resolution requests
// add pending entries (making room when full), send links pin and unpin
// addresses, and the clock ticks after every step (probes, moves confirmed
// by silence, entries gone stale or aged out). A model of what the table
// must hold is kept beside it and compared after every step.
//
// Input: byte 0 sets the bound (1 + byte % 8); then steps of 3 bytes
// [operation][host][argument] over 16 hosts 10.0.0.0..15 of the port's
// subnet 10.0.0.0/16, of which 15 is the port's own address (host bit 0x10
// puts the host at 10.1.0.x instead, outside the subnet):
//   operation % 4 == 0  ARP frame from host, sender MAC ending in argument
//                       (a request for the port's address when argument is odd,
//                       else a reply; a zero sender MAC when argument is 0, the
//                       port's own when it is 0xfe)
//                 == 1  resolution request for host (refused beyond the
//                       waiters an entry may hold)
//                 == 2  pin host (a send link attached to it)
//                 == 3  unpin host
//   operation / 4       the clock advances by that many quarters of the
//                       lock time before the step
#include "transport/arp/arp_table.hpp"
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace ixo { namespace test {

using namespace ::ixo::transport::dpdk;

namespace {

constexpr unsigned NUM_HOSTS         = 16; // few, so addresses repeat and the table fills
const uint32_t PORT_IP               = rte_cpu_to_be_32(0x0a00000f);
constexpr uint8_t PORT_MAC_LAST      = 0xfe;
const struct rte_ether_addr PORT_MAC = {{0x02, 0, 0, 0, 0, PORT_MAC_LAST}};
const rx_port_addr PORT              = {PORT_IP, rte_cpu_to_be_32(0xffff0000), PORT_MAC};
constexpr uint8_t AWAY_BIT           = 0x10;

// Short enough that a few steps reach every interval.
arp_timing fuzz_timing()
{
    arp_timing t;
    t.reachable_us = 4 * ARP_LOCK_TIME_US;
    t.retrans_us   = ARP_LOCK_TIME_US / 2;
    t.stale_us     = 8 * ARP_LOCK_TIME_US;
    return t;
}

[[noreturn]] void fail(const char* what, size_t step)
{
    std::fprintf(stderr, "arp_cache_fuzz: property violated at step %zu: %s\n", step, what);
    std::abort();
}

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            fail(#cond, step);                                                                               \
    } while (0)

struct model_entry
{
    uint8_t mac_last; // last MAC byte while resolved
    bool resolved;
    size_t waiters;
    uint64_t since_us;                  // when it took mac_last
    uint64_t heard_us          = 0;     // when its host last spoke with mac_last
    bool claim                 = false; // another MAC claimed, the old one not yet heard
    uint64_t claim_since_us    = 0;
    uint8_t claim_mac          = 0;     // the newest claimed
    bool refuted               = false; // the old MAC answered a claim at refuted_us
    uint64_t refuted_us        = 0;
    bool stale                 = false; // asked by broadcast since stale_since_us
    unsigned broadcasts        = 0;
    uint64_t last_broadcast_us = 0;
};

uint32_t host_ipv4(uint8_t host)
{
    const uint32_t net = (host & AWAY_BIT) != 0 ? 0x0a010000u : 0x0a000000u;
    return rte_cpu_to_be_32(net | (host % NUM_HOSTS));
}

arp_entry_memory process_heap()
{
    return arp_entry_memory{[](size_t n) { return std::calloc(1, n); }, &std::free};
}

} // namespace

}} // namespace ixo::test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ixo::test;
    if (size < 1)
        return 0;
    const size_t capacity = 1 + data[0] % 8;
    arp_table table(capacity, process_heap());
    const arp_timing timing = fuzz_timing();
    table.set_timing(timing);
    std::map<uint32_t, model_entry> model;
    std::map<uint32_t, unsigned> pins;
    size_t step  = 0;
    uint64_t now = 0;

    for (size_t pos = 1; pos + 3 <= size; pos += 3, ++step) {
        const uint8_t op = data[pos] % 4;
        now += (data[pos] / 4) * (ARP_LOCK_TIME_US / 4);
        const uint32_t ipv4 = host_ipv4(data[pos + 1]);
        const uint8_t arg   = data[pos + 2];
        auto known          = model.find(ipv4);

        if (op == 0) {
            // A received ARP frame: learn or update its sender, by the rules.
            const bool is_request  = (arg & 1) != 0;
            struct rte_arp_hdr arp = {};
            arp.arp_opcode         = rte_cpu_to_be_16(is_request ? RTE_ARP_OP_REQUEST : RTE_ARP_OP_REPLY);
            arp.arp_data.arp_sha   = {{0x02, 0, 0, 0, 0, arg}};
            if (arg == 0)
                arp.arp_data.arp_sha = {{0, 0, 0, 0, 0, 0}};
            arp.arp_data.arp_sip = ipv4;
            arp.arp_data.arp_tip = PORT_IP;
            arp_frame_decision d = table.on_frame(arp, PORT, now);
            const bool ignored   = arg == 0 || arg == PORT_MAC_LAST || ipv4 == PORT_IP;
            const bool away      = (data[pos + 1] & AWAY_BIT) != 0;
            CHECK(d.reply == (is_request && !ignored && !away));
            CHECK(!d.changed || d.learned == arp_learn::update);
            CHECK(!d.probe || d.learned == arp_learn::confirming);
            if (d.learned != arp_learn::update)
                CHECK(d.completed.empty());
            switch (d.learned) {
                case arp_learn::bad_sender: CHECK(arg == 0 || arg == PORT_MAC_LAST); break;
                case arp_learn::conflict:
                    // Never learned, whatever the table holds.
                    CHECK(arg != 0 && arg != PORT_MAC_LAST && ipv4 == PORT_IP);
                    break;
                case arp_learn::other_subnet: CHECK(!ignored && away && is_request); break;
                case arp_learn::update: {
                    CHECK(!ignored);
                    CHECK(known != model.end());
                    model_entry& m = known->second;
                    CHECK(d.completed.size() == m.waiters);
                    CHECK(table.find(ipv4)->waiting.empty());
                    if (!m.resolved) {
                        CHECK(!d.changed && !d.refuted);
                        m          = {arg, true, 0, now};
                        m.heard_us = now;
                    } else if (m.mac_last == arg) {
                        // The host at its MAC: a claim against it is refuted.
                        CHECK(!d.changed);
                        CHECK(d.refuted == m.claim);
                        CHECK(!d.refuted || d.claimed_mac.addr_bytes[5] == m.claim_mac);
                        if (m.claim) {
                            m.refuted    = true;
                            m.refuted_us = now;
                        }
                        m.claim    = false;
                        m.stale    = false;
                        m.heard_us = now;
                    } else {
                        // Another MAC at once only for an entry whose MAC
                        // stayed silent to its probes.
                        CHECK(d.changed);
                        CHECK(m.stale);
                        CHECK(d.old_mac.addr_bytes[5] == m.mac_last);
                        m.mac_last = arg;
                        m.since_us = now;
                        m.heard_us = now;
                        m.claim    = false;
                        m.stale    = false;
                    }
                    break;
                }
                case arp_learn::locked:
                    CHECK(!ignored);
                    CHECK(known != model.end() && known->second.resolved);
                    CHECK(known->second.mac_last != arg);
                    CHECK(now - known->second.since_us < ARP_LOCK_TIME_US);
                    CHECK(d.old_mac.addr_bytes[5] == known->second.mac_last);
                    break;
                case arp_learn::confirming: {
                    // Another MAC past the lock time: held until the old one
                    // has had its chance to answer; probed once per claim.
                    CHECK(!ignored);
                    CHECK(known != model.end() && known->second.resolved);
                    model_entry& m = known->second;
                    CHECK(m.mac_last != arg);
                    CHECK(now - m.since_us >= ARP_LOCK_TIME_US);
                    CHECK(!m.refuted || now - m.refuted_us >= ARP_LOCK_TIME_US);
                    CHECK(d.probe == !m.claim);
                    CHECK(d.old_mac.addr_bytes[5] == m.mac_last);
                    if (!m.claim) {
                        m.claim          = true;
                        m.claim_since_us = now;
                    }
                    m.claim_mac = arg;
                    m.stale     = false;
                    break;
                }
                case arp_learn::refuted: {
                    // Within the lock time of the old MAC's answer.
                    CHECK(!ignored);
                    CHECK(known != model.end() && known->second.resolved);
                    const model_entry& m = known->second;
                    CHECK(m.mac_last != arg && !m.claim);
                    CHECK(m.refuted && now - m.refuted_us < ARP_LOCK_TIME_US);
                    CHECK(d.refuted && d.claimed_mac.addr_bytes[5] == arg);
                    break;
                }
                case arp_learn::unsolicited:
                    // A reply creates no entry.
                    CHECK(!ignored && !is_request);
                    CHECK(known == model.end());
                    break;
                case arp_learn::learn:
                    CHECK(!ignored && is_request);
                    CHECK(known == model.end());
                    CHECK(model.size() < capacity);
                    model[ipv4]          = {arg, true, 0, now};
                    model[ipv4].heard_us = now;
                    break;
                case arp_learn::refuse:
                    // Only a new sender's request, only when full; nothing changes.
                    CHECK(!ignored && is_request);
                    CHECK(known == model.end());
                    CHECK(model.size() >= capacity);
                    break;
                case arp_learn::no_memory:
                case arp_learn::probe: CHECK(false); break;
            }
        } else if (op == 1) {
            // A resolution request: answered from a resolved entry, queued on
            // a pending one, or a new pending entry, room made if possible.
            arp_waiter waiter;
            const bool was_full    = table.full();
            arp_resolve_decision d = table.on_resolve(ipv4, waiter);
            if (known != model.end() && known->second.resolved) {
                CHECK(d.outcome == arp_resolve::known);
                CHECK(d.mac.addr_bytes[5] == known->second.mac_last);
                CHECK(!d.evicted);
            } else if (known != model.end()) {
                // A pending entry takes waiters up to its bound, then refuses.
                if (known->second.waiters >= MAX_ARP_WAITERS) {
                    CHECK(d.outcome == arp_resolve::too_many);
                } else {
                    CHECK(d.outcome == arp_resolve::waiting);
                    ++known->second.waiters;
                }
                CHECK(!d.evicted);
            } else {
                CHECK(d.outcome == arp_resolve::waiting);
                CHECK(!d.evicted || was_full);
                if (d.evicted) {
                    // The victim: an entry in the model no longer in the table,
                    // which nothing depended on.
                    auto v = model.begin();
                    while (v != model.end() && table.find(v->first) != nullptr)
                        ++v;
                    CHECK(v != model.end());
                    CHECK(v->second.waiters == 0);
                    CHECK(pins.count(v->first) == 0);
                    model.erase(v);
                } else if (was_full) {
                    // Nothing may go: every entry is waited on or pinned.
                    for (const auto& m : model)
                        CHECK(m.second.waiters != 0 || pins.count(m.first) != 0);
                }
                model[ipv4] = {0, false, 1, 0};
            }
        } else if (op == 2) {
            // The link takes the entry's MAC when it is resolved.
            struct rte_ether_addr mac = {};
            const bool resolved       = known != model.end() && known->second.resolved;
            CHECK(table.pin(ipv4, &mac) == resolved);
            CHECK(!resolved || mac.addr_bytes[5] == known->second.mac_last);
            ++pins[ipv4];
        } else {
            table.unpin(ipv4);
            auto p = pins.find(ipv4);
            if (p != pins.end() && --p->second == 0) {
                pins.erase(p);
                // Nothing to keep fresh: its probes end.
                if (known != model.end())
                    known->second.stale = false;
            }
        }

        // The clock: what it does must follow from what the model knows.
        std::vector<arp_action> actions;
        table.on_tick(now, actions);
        for (const arp_action& a : actions) {
            auto m = model.find(a.ipv4);
            CHECK(m != model.end() && m->second.resolved);
            model_entry& e = m->second;
            switch (a.kind) {
                case arp_action::probe: CHECK(a.mac.addr_bytes[5] == e.mac_last); break;
                case arp_action::broadcast:
                    CHECK(e.stale);
                    ++e.broadcasts;
                    e.last_broadcast_us = now;
                    break;
                case arp_action::moved:
                    // Only a claim the old MAC left unanswered for its bound.
                    CHECK(e.claim && now - e.claim_since_us >= timing.confirm_us);
                    CHECK(a.mac.addr_bytes[5] == e.claim_mac && a.old_mac.addr_bytes[5] == e.mac_last);
                    e.mac_last = e.claim_mac;
                    e.since_us = now;
                    e.heard_us = now;
                    e.claim    = false;
                    break;
                case arp_action::stale:
                    // Only an entry in use its host left silent.
                    CHECK(pins.count(a.ipv4) != 0 && !e.claim && !e.stale);
                    CHECK(now - e.heard_us >= timing.reachable_us);
                    e.stale      = true;
                    e.broadcasts = 0;
                    break;
                case arp_action::expired:
                    // Only an entry nothing used, its host silent for the stale time.
                    CHECK(pins.count(a.ipv4) == 0 && e.waiters == 0);
                    CHECK(now - e.heard_us >= timing.stale_us);
                    model.erase(m);
                    break;
            }
        }
        for (auto& m : model) {
            model_entry& e = m.second;
            // No claim outlives its bound: a real move lands.
            CHECK(!e.claim || now - e.claim_since_us < timing.confirm_us);
            // The broadcasts given up: asked again after the reachable time.
            if (e.stale && e.broadcasts >= timing.mcast_probes
                && now - e.last_broadcast_us >= timing.retrans_us) {
                e.stale    = false;
                e.heard_us = now;
            }
        }

        // The table holds exactly the model's entries and pins.
        CHECK(table.size() == model.size());
        for (const auto& m : model) {
            const arp_entry* e = table.find(m.first);
            CHECK(e != nullptr);
            CHECK(e->waiting.size() == m.second.waiters);
            CHECK(rte_is_zero_ether_addr(&e->mac) == !m.second.resolved);
        }
        for (uint8_t h = 0; h < 2 * NUM_HOSTS; ++h) {
            const uint32_t a = host_ipv4(h);
            CHECK(table.pinned(a) == (pins.count(a) != 0));
            if (model.count(a) == 0)
                CHECK(table.find(a) == nullptr);
        }
        CHECK(table.full() == (model.size() >= capacity));
    }

    // Every entry freed once (a leak or a double free shows under ASan).
    table.clear();
    CHECK(table.size() == 0);
    return 0;
}
