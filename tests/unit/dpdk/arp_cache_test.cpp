// The bounded ARP cache and the learning and answering decisions, without
// ports: entries are plain heap objects here.
#include "transport/ixo-dpdk/arp_cache.hpp"
#include <gtest/gtest.h>
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <cstdint>
#include <memory>
#include <vector>

using namespace ixo::transport::dpdk;

namespace {

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return rte_cpu_to_be_32((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d);
}

const uint32_t PORT_IP = ip(192, 168, 10, 1);

// A cache whose entries the fixture owns, so a test can look at an entry
// that was taken out.
class arp_cache_fixture : public ::testing::Test
{
protected:
    arp_entry* entry()
    {
        _owned.push_back(std::make_unique<arp_entry>());
        return _owned.back().get();
    }
    // A learned (resolved) entry.
    void learn(arp_cache& cache, uint32_t addr)
    {
        arp_entry* e       = entry();
        e->mac.addr_bytes[0] = 0x02;
        ASSERT_TRUE(cache.insert_learned(addr, e));
    }
    // A pending entry with a request waiting on it (never dereferenced).
    arp_entry* pending(arp_cache& cache, uint32_t addr)
    {
        arp_entry* e = entry();
        e->waiting.push_back(reinterpret_cast<wait_req*>(&_fake_req));
        cache.insert_pending(addr, e);
        return e;
    }

private:
    std::vector<std::unique_ptr<arp_entry>> _owned;
    int _fake_req = 0;
};

} // namespace

TEST(arp_decision, learn_update_or_refuse)
{
    struct row
    {
        bool known;
        size_t entries;
        size_t capacity;
        arp_learn expected;
    };
    const row rows[] = {
        {false, 0, 4, arp_learn::learn},
        {false, 3, 4, arp_learn::learn},   // the last free place
        {false, 4, 4, arp_learn::refuse},  // full
        {false, 9, 4, arp_learn::refuse},  // beyond the bound (pending entries)
        {true, 4, 4, arp_learn::update},   // a known sender is updated even when full
        {true, 9, 4, arp_learn::update},
        {false, 0, 0, arp_learn::refuse},  // bound 0: learns nothing unsolicited
        {true, 1, 0, arp_learn::update},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.expected, arp_learn_decision(r.known, r.entries, r.capacity))
            << "known " << r.known << ", " << r.entries << " of " << r.capacity;
    }
}

TEST(arp_decision, only_a_request_for_the_port_address_is_answered)
{
    struct row
    {
        uint16_t opcode_host;
        uint32_t target;
        bool expected;
    };
    const row rows[] = {
        {RTE_ARP_OP_REQUEST, PORT_IP, true},
        {RTE_ARP_OP_REPLY, PORT_IP, false},                 // a reply to us is learned only
        {RTE_ARP_OP_REQUEST, ip(192, 168, 10, 2), false},   // for another host
        {RTE_ARP_OP_REQUEST, ip(1, 10, 168, 192), false},   // our address byte-swapped
        {0x0100, PORT_IP, false},                           // opcode 1 without byte order
        {RTE_ARP_OP_REVREQUEST, PORT_IP, false},
    };
    for (const row& r : rows) {
        struct rte_arp_hdr arp = {};
        arp.arp_opcode         = rte_cpu_to_be_16(r.opcode_host);
        arp.arp_data.arp_sip   = ip(192, 168, 10, 2);
        arp.arp_data.arp_tip   = r.target;
        EXPECT_EQ(r.expected, arp_wants_reply(arp, PORT_IP))
            << "opcode " << r.opcode_host << ", target " << std::hex << r.target;
    }
}

TEST_F(arp_cache_fixture, a_full_cache_refuses_new_senders_and_updates_known_ones)
{
    arp_cache cache(3);
    for (uint8_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(arp_learn::learn, cache.decide(ip(10, 0, 0, i)));
        learn(cache, ip(10, 0, 0, i));
    }
    EXPECT_TRUE(cache.full());
    EXPECT_EQ(arp_learn::refuse, cache.decide(ip(10, 0, 0, 4)));
    EXPECT_EQ(arp_learn::update, cache.decide(ip(10, 0, 0, 2)));

    arp_entry* refused = entry();
    EXPECT_FALSE(cache.insert_learned(ip(10, 0, 0, 4), refused));
    EXPECT_FALSE(cache.insert_learned(ip(10, 0, 0, 9), nullptr));
    EXPECT_EQ(3u, cache.size());
    EXPECT_EQ(nullptr, cache.find(ip(10, 0, 0, 4)));
}

TEST_F(arp_cache_fixture, an_address_with_an_entry_is_not_learned_twice)
{
    arp_cache cache(8);
    learn(cache, ip(10, 0, 0, 1));
    arp_entry* first = cache.find(ip(10, 0, 0, 1));
    EXPECT_FALSE(cache.insert_learned(ip(10, 0, 0, 1), entry()));
    EXPECT_EQ(first, cache.find(ip(10, 0, 0, 1)));
    EXPECT_EQ(1u, cache.size());
}

// A resolution makes room only at the cost of an entry nothing depends on:
// never one a request waits on, never a pinned remote of an attached link.
TEST_F(arp_cache_fixture, victims_are_only_entries_nothing_depends_on)
{
    arp_cache cache(3);
    const uint32_t waited = ip(10, 0, 0, 1);
    const uint32_t remote = ip(10, 0, 0, 2);
    const uint32_t spare  = ip(10, 0, 0, 3);
    pending(cache, waited);
    learn(cache, remote);
    learn(cache, spare);
    cache.pin(remote);

    arp_entry* spare_entry = cache.find(spare);
    EXPECT_EQ(spare_entry, cache.take_victim());
    EXPECT_EQ(nullptr, cache.find(spare));
    EXPECT_EQ(nullptr, cache.take_victim()) << "everything left is needed";
    EXPECT_EQ(2u, cache.size());

    // Nothing droppable: a resolution's pending entry goes beyond the bound.
    cache.insert_pending(ip(10, 0, 0, 4), entry());
    cache.insert_pending(ip(10, 0, 0, 5), entry());
    EXPECT_EQ(4u, cache.size());
    EXPECT_EQ(arp_learn::refuse, cache.decide(ip(10, 0, 0, 6)));
}

TEST_F(arp_cache_fixture, pins_are_counted_per_attached_link)
{
    arp_cache cache(1);
    const uint32_t remote = ip(192, 168, 10, 2);
    cache.unpin(remote); // never pinned: nothing happens
    EXPECT_FALSE(cache.pinned(remote));

    // Pinned before its entry exists (the MAC was resolved, then the entry
    // made room for another resolution): the entry is protected once back.
    cache.pin(remote);
    cache.pin(remote); // a second link to the same host
    learn(cache, remote);
    cache.unpin(remote);
    EXPECT_TRUE(cache.pinned(remote));
    EXPECT_EQ(nullptr, cache.take_victim());
    cache.unpin(remote);
    EXPECT_FALSE(cache.pinned(remote));
    arp_entry* remote_entry = cache.find(remote);
    EXPECT_EQ(remote_entry, cache.take_victim());
    EXPECT_EQ(0u, cache.size());
}

TEST_F(arp_cache_fixture, clear_hands_every_entry_over_once)
{
    arp_cache cache(2);
    learn(cache, ip(10, 0, 0, 1));
    pending(cache, ip(10, 0, 0, 2));
    pending(cache, ip(10, 0, 0, 3)); // beyond the bound
    std::vector<arp_entry*> seen;
    cache.clear([&](arp_entry* e) { seen.push_back(e); });
    EXPECT_EQ(3u, seen.size());
    EXPECT_EQ(0u, cache.size());
    EXPECT_EQ(arp_learn::learn, cache.decide(ip(10, 0, 0, 1)));
}
