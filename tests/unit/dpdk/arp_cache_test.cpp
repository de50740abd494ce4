// A port's bounded ARP table and its decisions, without ports: entries come
// from the process heap here, and waiting requests are empty stand-ins (the
// table only looks at whether an entry has waiters).
#include "transport/arp/arp_table.hpp"
#include <gtest/gtest.h>
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport::dpdk;

namespace {

uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return rte_cpu_to_be_32((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d);
}

// A port at 10.0.0.254/8: the senders of these tests are of its subnet.
const uint32_t PORT_IP               = ipv4(10, 0, 0, 254);
const struct rte_ether_addr PORT_MAC = {{0x02, 0, 0, 0, 0, 0xfe}};
const rx_port_addr PORT              = {PORT_IP, ipv4(255, 0, 0, 0), PORT_MAC};
// A time well past the lock time of anything learned at 0.
constexpr uint64_t LATER_US = 10 * ARP_LOCK_TIME_US;

arp_entry_memory process_heap()
{
    return arp_entry_memory{[](size_t n) { return std::calloc(1, n); }, &std::free};
}

// An ARP frame from addr with a MAC ending in last (a request: it may
// teach a new sender).
struct rte_arp_hdr frame_from(
    uint32_t addr, uint8_t last, uint16_t opcode = RTE_ARP_OP_REQUEST, uint32_t target = ipv4(10, 0, 0, 99))
{
    struct rte_arp_hdr arp = {};
    arp.arp_opcode         = rte_cpu_to_be_16(opcode);
    arp.arp_data.arp_sha   = {{0x02, 0, 0, 0, 0, last}};
    arp.arp_data.arp_sip   = addr;
    arp.arp_data.arp_tip   = target;
    return arp;
}

arp_frame_decision receive(arp_table& table, const struct rte_arp_hdr& arp, uint64_t now_us = 0)
{
    return table.on_frame(arp, PORT, now_us);
}

class arp_table_fixture : public ::testing::Test
{
protected:
    // A learned (resolved) entry.
    void learn(arp_table& table, uint32_t addr, uint8_t last = 1)
    {
        ASSERT_EQ(arp_learn::learn, receive(table, frame_from(addr, last)).learned);
    }
    // A pending entry with a request waiting on it.
    arp_resolve_decision pending(arp_table& table, uint32_t addr)
    {
        arp_waiter w;
        return table.on_resolve(addr, w);
    }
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
        {false, 3, 4, arp_learn::learn},  // the last free place
        {false, 4, 4, arp_learn::refuse}, // full
        {false, 9, 4, arp_learn::refuse}, // beyond the bound (pending entries)
        {true, 4, 4, arp_learn::update},  // a known sender is updated even when full
        {true, 9, 4, arp_learn::update},
        {false, 0, 0, arp_learn::refuse}, // bound 0: learns nothing unsolicited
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
        {RTE_ARP_OP_REPLY, PORT_IP, false},               // a reply to us is learned only
        {RTE_ARP_OP_REQUEST, ipv4(10, 0, 0, 2), false},   // for another host
        {RTE_ARP_OP_REQUEST, ipv4(254, 0, 0, 10), false}, // our address byte-swapped
        {0x0100, PORT_IP, false},                         // opcode 1 without byte order
        {RTE_ARP_OP_REVREQUEST, PORT_IP, false},
    };
    for (const row& r : rows) {
        struct rte_arp_hdr arp = frame_from(ipv4(10, 0, 0, 2), 7, r.opcode_host, r.target);
        EXPECT_EQ(r.expected, arp_wants_reply(arp, PORT_IP))
            << "opcode " << r.opcode_host << ", target " << std::hex << r.target;
        // The table's decision says the same, whatever it learns.
        arp_table table(1, process_heap());
        EXPECT_EQ(r.expected, receive(table, arp).reply);
    }
}

TEST_F(arp_table_fixture, a_full_table_refuses_new_senders_and_updates_known_ones)
{
    arp_table table(3, process_heap());
    for (uint8_t i = 1; i <= 3; ++i)
        learn(table, ipv4(10, 0, 0, i));
    EXPECT_TRUE(table.full());
    // A request from a refused sender is still answered.
    arp_frame_decision refused =
        receive(table, frame_from(ipv4(10, 0, 0, 4), 4, RTE_ARP_OP_REQUEST, PORT_IP));
    EXPECT_EQ(arp_learn::refuse, refused.learned);
    EXPECT_TRUE(refused.reply);
    EXPECT_EQ(nullptr, table.find(ipv4(10, 0, 0, 4)));

    // A new MAC after the lock time wins once the old one stayed silent.
    EXPECT_EQ(arp_learn::confirming, receive(table, frame_from(ipv4(10, 0, 0, 2), 9), LATER_US).learned);
    std::vector<arp_action> actions;
    table.on_tick(LATER_US + table.timing().confirm_us, actions);
    EXPECT_EQ(9, table.find(ipv4(10, 0, 0, 2))->mac.addr_bytes[5]);
    EXPECT_EQ(3u, table.size());
}

TEST_F(arp_table_fixture, bad_senders_are_ignored)
{
    arp_table table(8, process_heap());
    // Zero, multicast, broadcast, and the port's own (its frame come back).
    for (const struct rte_ether_addr mac :
        {rte_ether_addr{{0, 0, 0, 0, 0, 0}}, rte_ether_addr{{0x01, 0, 0x5e, 0, 0, 1}},
            rte_ether_addr{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, PORT_MAC}) {
        struct rte_arp_hdr arp = frame_from(ipv4(10, 0, 0, 1), 0, RTE_ARP_OP_REQUEST, PORT_IP);
        arp.arp_data.arp_sha   = mac;
        arp_frame_decision d   = receive(table, arp);
        EXPECT_EQ(arp_learn::bad_sender, d.learned);
        EXPECT_FALSE(d.reply) << "a reply would go nowhere";
    }
    EXPECT_EQ(0u, table.size());
}

TEST_F(arp_table_fixture, an_answer_hands_over_the_waiting_requests)
{
    arp_table table(8, process_heap());
    const uint32_t host = ipv4(10, 0, 0, 1);
    EXPECT_EQ(arp_resolve::waiting, pending(table, host).outcome);
    EXPECT_EQ(arp_resolve::waiting, pending(table, host).outcome) << "a second requester waits too";
    EXPECT_EQ(1u, table.size());

    arp_frame_decision d = receive(table, frame_from(host, 5, RTE_ARP_OP_REPLY, PORT_IP));
    EXPECT_EQ(arp_learn::update, d.learned);
    EXPECT_EQ(2u, d.completed.size());
    EXPECT_EQ(5, d.sender_mac.addr_bytes[5]);
    EXPECT_TRUE(table.find(host)->waiting.empty());

    // Resolved now: answered at once.
    arp_waiter w;
    arp_resolve_decision r = table.on_resolve(host, w);
    EXPECT_EQ(arp_resolve::known, r.outcome);
    EXPECT_EQ(5, r.mac.addr_bytes[5]);
}

// A resolution makes room only at the cost of an entry nothing depends on:
// never one a request waits on, never a pinned remote of an attached link.
TEST_F(arp_table_fixture, victims_are_only_entries_nothing_depends_on)
{
    arp_table table(3, process_heap());
    const uint32_t waited = ipv4(10, 0, 0, 1);
    const uint32_t remote = ipv4(10, 0, 0, 2);
    const uint32_t spare  = ipv4(10, 0, 0, 3);
    pending(table, waited);
    learn(table, remote);
    learn(table, spare);
    table.pin(remote);

    EXPECT_TRUE(pending(table, ipv4(10, 0, 0, 4)).evicted);
    EXPECT_EQ(nullptr, table.find(spare));
    EXPECT_NE(nullptr, table.find(waited));
    EXPECT_NE(nullptr, table.find(remote));
    EXPECT_EQ(3u, table.size());

    // Nothing droppable: a resolution's pending entry goes beyond the bound.
    EXPECT_FALSE(pending(table, ipv4(10, 0, 0, 5)).evicted) << "everything left is needed";
    EXPECT_EQ(4u, table.size());
    EXPECT_EQ(arp_learn::refuse, receive(table, frame_from(ipv4(10, 0, 0, 6), 6)).learned);
}

TEST_F(arp_table_fixture, pins_are_counted_per_attached_link)
{
    arp_table table(1, process_heap());
    const uint32_t remote = ipv4(10, 0, 0, 20);
    table.unpin(remote); // never pinned: nothing happens
    EXPECT_FALSE(table.pinned(remote));

    // Pinned before its entry exists (the MAC was resolved, then the entry
    // made room for another resolution): the entry is protected once back.
    table.pin(remote);
    table.pin(remote); // a second link to the same host
    learn(table, remote);
    table.unpin(remote);
    EXPECT_TRUE(table.pinned(remote));
    arp_waiter w;
    table.on_resolve(ipv4(10, 0, 0, 1), w);
    EXPECT_NE(nullptr, table.find(remote));
    EXPECT_EQ(2u, table.size());
    table.unpin(remote);
    EXPECT_FALSE(table.pinned(remote));
    arp_waiter w2;
    EXPECT_TRUE(table.on_resolve(ipv4(10, 0, 0, 2), w2).evicted);
    EXPECT_EQ(nullptr, table.find(remote));
}

TEST_F(arp_table_fixture, clear_empties_the_table)
{
    arp_table table(2, process_heap());
    learn(table, ipv4(10, 0, 0, 1));
    table.pin(ipv4(10, 0, 0, 1));
    pending(table, ipv4(10, 0, 0, 2));
    pending(table, ipv4(10, 0, 0, 3)); // a full table, nothing droppable: beyond the bound
    EXPECT_EQ(3u, table.size());
    table.clear();
    EXPECT_EQ(0u, table.size());
    learn(table, ipv4(10, 0, 0, 1));
}

// A requester that gave up (its query held by nothing but the entry's
// waiters) leaves the entry: its requests no longer count towards the bound
// on waiters, nor keep the entry from making room.
TEST_F(arp_table_fixture, waits_given_up_leave_and_the_rest_are_bounded)
{
    arp_table table(2, process_heap());
    const uint32_t host = ipv4(10, 0, 0, 1);
    auto wait_for       = [&](const arp_query_ptr& q) {
        arp_waiter w{wait_req_ptr(), arp_query_ptr::ref(q.get())};
        return table.on_resolve(host, w).outcome;
    };
    {
        // An attach's two requests, then it gives up.
        arp_query_ptr gave_up = make_arp_query(0, host);
        ASSERT_TRUE(gave_up);
        EXPECT_EQ(arp_resolve::waiting, wait_for(gave_up));
        EXPECT_EQ(arp_resolve::waiting, wait_for(gave_up));
        EXPECT_EQ(2u, table.find(host)->waiting.size());
    }
    std::vector<arp_query_ptr> live;
    for (size_t i = 0; i < MAX_ARP_WAITERS; ++i) {
        live.push_back(make_arp_query(0, host));
        EXPECT_EQ(arp_resolve::waiting, wait_for(live.back())) << i;
    }
    EXPECT_EQ(MAX_ARP_WAITERS, table.find(host)->waiting.size()) << "the given-up ones left";
    arp_query_ptr extra = make_arp_query(0, host);
    EXPECT_EQ(arp_resolve::too_many, wait_for(extra));
    EXPECT_EQ(1, extra->refs.load()) << "a refused waiter stays with its caller";

    // Everyone gave up: the pending entry makes room for a new resolution.
    live.clear();
    const uint32_t remote = ipv4(10, 0, 0, 2);
    learn(table, remote);
    table.pin(remote);
    EXPECT_TRUE(pending(table, ipv4(10, 0, 0, 3)).evicted);
    EXPECT_EQ(nullptr, table.find(host));
    EXPECT_NE(nullptr, table.find(remote));
}

namespace {

// One step of an ARP sequence: a frame received at a time, a resolution
// request, the pin of an attached send link, or a tick of the clock, and
// what it must do.
struct arp_step
{
    enum kind_t { frame, resolve, pin, tick } kind;
    explicit arp_step(kind_t k) : kind(k) {}
    uint16_t opcode = 0;
    uint32_t sender = 0; // frame: sender address; resolve, pin: the address
    uint8_t mac     = 0; // frame: last byte of the sender MAC
    uint32_t target = 0;
    uint64_t at_us  = 0; // frame, tick
    // frame: what it taught, whether a resolved entry took a new MAC (the
    // attached links follow), whether it is answered, whether the old MAC
    // is probed now and whether the old MAC refuted a claim.
    arp_learn learned = arp_learn::bad_sender;
    bool changed      = false;
    bool reply        = false;
    bool probe        = false;
    bool refuted      = false;
    // resolve: its outcome; pin: the MAC's last byte it hands the link (0: none).
    arp_resolve resolved = arp_resolve::no_memory;
    uint8_t link_mac     = 0;
    // tick: the actions, each as its kind and the last byte of its mac.
    std::vector<std::pair<arp_action::kind_t, uint8_t>> actions;
};

const uint32_t PEER  = ipv4(10, 0, 0, 2);
const uint32_t OTHER = ipv4(10, 0, 0, 99);
const uint32_t AWAY  = ipv4(192, 168, 1, 5); // outside the port's subnet
const uint64_t SEC   = ARP_LOCK_TIME_US;
const arp_timing TIMES;
const uint64_t CONFIRM = TIMES.confirm_us;
const uint64_t REACH   = TIMES.reachable_us;
const uint64_t RETRANS = TIMES.retrans_us;

arp_step request(
    uint32_t sender, uint8_t mac, uint32_t target, uint64_t at, arp_learn learned, bool changed = false)
{
    arp_step s{arp_step::frame};
    s.opcode  = RTE_ARP_OP_REQUEST;
    s.sender  = sender;
    s.mac     = mac;
    s.target  = target;
    s.at_us   = at;
    s.learned = learned;
    s.changed = changed;
    s.reply   = target == PORT_IP && sender != PORT_IP && learned != arp_learn::other_subnet;
    s.probe   = learned == arp_learn::confirming;
    s.refuted = learned == arp_learn::refuted;
    return s;
}

arp_step reply(
    uint32_t sender, uint8_t mac, uint32_t target, uint64_t at, arp_learn learned, bool changed = false)
{
    arp_step s = request(sender, mac, target, at, learned, changed);
    s.opcode   = RTE_ARP_OP_REPLY;
    s.reply    = false;
    return s;
}

// A claim already being confirmed: no second probe.
arp_step no_probe(arp_step s)
{
    s.probe = false;
    return s;
}

// The old MAC's frame that refutes the claim being confirmed.
arp_step refuting(arp_step s)
{
    s.refuted = true;
    return s;
}

arp_step resolve(uint32_t addr, arp_resolve outcome)
{
    arp_step s{arp_step::resolve};
    s.sender   = addr;
    s.resolved = outcome;
    return s;
}

arp_step pin(uint32_t addr, uint8_t link_mac)
{
    arp_step s{arp_step::pin};
    s.sender   = addr;
    s.link_mac = link_mac;
    return s;
}

arp_step tick(uint64_t at, std::vector<std::pair<arp_action::kind_t, uint8_t>> actions = {})
{
    arp_step s{arp_step::tick};
    s.at_us   = at;
    s.actions = std::move(actions);
    return s;
}

struct arp_sequence
{
    const char* name;
    std::vector<arp_step> steps;
    uint32_t host;
    int entry_mac; // the host's entry after the steps: -1 none, 0 pending, else the MAC's last byte
};

} // namespace

// ARP frames and ticks in, entries, probes and what attached links send to
// out.
TEST(arp_sequences, frames_in_entries_and_link_destinations_out)
{
    using L                   = arp_learn;
    using A                   = arp_action;
    const arp_sequence seqs[] = {
        {"a peer that changes its MAC is followed once its old MAC stays silent (its own request)",
            {request(PEER, 1, PORT_IP, 0, L::learn), pin(PEER, 1),
                request(PEER, 2, PORT_IP, SEC / 2, L::locked), request(PEER, 2, PORT_IP, SEC, L::confirming),
                pin(PEER, 1), tick(SEC + CONFIRM / 2, {{A::probe, 1}}), tick(SEC + CONFIRM, {{A::moved, 2}}),
                pin(PEER, 2)},
            PEER, 2},
        {"a gratuitous request after the lock time moves the entry after the confirmation",
            {request(PEER, 1, PORT_IP, 0, L::learn), request(PEER, 2, PEER, 2 * SEC, L::confirming),
                tick(2 * SEC + CONFIRM - 1, {{A::probe, 1}}), tick(2 * SEC + CONFIRM, {{A::moved, 2}})},
            PEER, 2},
        {"a gratuitous reply after the lock time moves a known entry after the confirmation",
            {request(PEER, 1, PORT_IP, 0, L::learn), reply(PEER, 2, PEER, 2 * SEC, L::confirming),
                tick(2 * SEC + CONFIRM, {{A::moved, 2}})},
            PEER, 2},
        {"the newest of several claims wins when the old MAC stays silent",
            {request(PEER, 1, PORT_IP, 0, L::learn), reply(PEER, 2, PEER, 2 * SEC, L::confirming),
                no_probe(reply(PEER, 3, PEER, 2 * SEC + 10, L::confirming)),
                tick(2 * SEC + CONFIRM, {{A::moved, 3}})},
            PEER, 3},
        {"a forged reply the old MAC answers is a conflict: the entry stays",
            {request(PEER, 1, PORT_IP, 0, L::learn), pin(PEER, 1),
                reply(PEER, 0xee, PORT_IP, 2 * SEC, L::confirming),
                refuting(reply(PEER, 1, PORT_IP, 2 * SEC + 500, L::update)), tick(2 * SEC + CONFIRM),
                pin(PEER, 1)},
            PEER, 1},
        {"alternating forged claims (a gratuitous flood) against a live host",
            {request(PEER, 1, PORT_IP, 0, L::learn), pin(PEER, 1),
                request(PEER, 0xe1, PEER, 2 * SEC, L::confirming),
                no_probe(request(PEER, 0xe2, PEER, 2 * SEC + 100, L::confirming)),
                refuting(reply(PEER, 1, PORT_IP, 2 * SEC + 300, L::update)),
                // Within the lock time of that answer: refuted without asking again.
                request(PEER, 0xe1, PEER, 2 * SEC + 400, L::refuted),
                request(PEER, 0xe2, PEER, 2 * SEC + SEC / 2, L::refuted), tick(2 * SEC + CONFIRM),
                // Then asked again, and answered again.
                request(PEER, 0xe1, PEER, 3 * SEC + 300, L::confirming),
                refuting(reply(PEER, 1, PORT_IP, 3 * SEC + 400, L::update)), tick(3 * SEC + 300 + CONFIRM),
                pin(PEER, 1)},
            PEER, 1},
        {"the answer to a resolution holds against a second one within the lock time",
            {resolve(PEER, arp_resolve::waiting), pin(PEER, 0), reply(PEER, 1, PORT_IP, 5 * SEC, L::update),
                reply(PEER, 2, PORT_IP, 5 * SEC + SEC / 5, L::locked), resolve(PEER, arp_resolve::known),
                pin(PEER, 1)},
            PEER, 1},
        {"the same MAC again is no change",
            {request(PEER, 1, PORT_IP, 0, L::learn), reply(PEER, 1, PORT_IP, SEC / 10, L::update),
                request(PEER, 1, PORT_IP, 3 * SEC, L::update)},
            PEER, 1},
        {"unsolicited replies create no entry (a forger's five)",
            {reply(PEER, 0xee, PORT_IP, 0, L::unsolicited), reply(PEER, 0xee, PORT_IP, 1, L::unsolicited),
                reply(PEER, 0xee, OTHER, 2, L::unsolicited), reply(PEER, 0xee, PEER, 3, L::unsolicited),
                reply(PEER, 0xee, PORT_IP, 4 * SEC, L::unsolicited), resolve(PEER, arp_resolve::waiting)},
            PEER, 0},
        {"a frame claiming the port's address is never learned nor answered",
            {request(PORT_IP, 0xee, PORT_IP, 0, L::conflict), reply(PORT_IP, 0xee, PORT_IP, 1, L::conflict),
                request(PORT_IP, 0xee, OTHER, 2, L::conflict)},
            PORT_IP, -1},
        {"an address probe (sender 0) is answered, not learned", {request(0, 7, PORT_IP, 0, L::probe)}, 0,
            -1},
        {"a request for another host teaches its sender",
            {request(PEER, 3, OTHER, 0, L::learn), resolve(PEER, arp_resolve::known)}, PEER, 3},
        {"requests from outside the subnet are neither learned nor answered",
            {request(AWAY, 7, PORT_IP, 0, L::other_subnet), request(AWAY, 7, AWAY, 1, L::other_subnet),
                reply(AWAY, 7, PORT_IP, 2, L::unsolicited)},
            AWAY, -1},
        {"an entry in use is probed after the reachable time and stays while its host answers",
            {request(PEER, 1, PORT_IP, 0, L::learn), pin(PEER, 1), tick(REACH - 1),
                tick(REACH, {{A::probe, 1}}), reply(PEER, 1, PORT_IP, REACH + 200, L::update),
                tick(REACH + RETRANS), tick(2 * REACH)},
            PEER, 1},
        {"an entry in use whose host went silent goes stale, and the broadcast's answer moves it",
            {request(PEER, 1, PORT_IP, 0, L::learn), pin(PEER, 1), tick(REACH, {{A::probe, 1}}),
                tick(REACH + RETRANS, {{A::probe, 1}}), tick(REACH + 2 * RETRANS, {{A::probe, 1}}),
                tick(REACH + 3 * RETRANS, {{A::stale, 1}, {A::broadcast, 1}}),
                reply(PEER, 2, PORT_IP, REACH + 3 * RETRANS + 100, L::update, true), pin(PEER, 2)},
            PEER, 2},
        {"a silent host's entry in use is kept and asked again after the reachable time",
            {request(PEER, 1, PORT_IP, 0, L::learn), pin(PEER, 1), tick(REACH, {{A::probe, 1}}),
                tick(REACH + RETRANS, {{A::probe, 1}}), tick(REACH + 2 * RETRANS, {{A::probe, 1}}),
                tick(REACH + 3 * RETRANS, {{A::stale, 1}, {A::broadcast, 1}}),
                tick(REACH + 4 * RETRANS, {{A::broadcast, 1}}),
                tick(REACH + 5 * RETRANS, {{A::broadcast, 1}}), tick(REACH + 6 * RETRANS),
                tick(2 * REACH + 5 * RETRANS), tick(2 * REACH + 6 * RETRANS, {{A::probe, 1}})},
            PEER, 1},
        {"an entry nothing uses ages out",
            {request(PEER, 1, PORT_IP, 0, L::learn), tick(TIMES.stale_us - 1),
                tick(TIMES.stale_us, {{A::expired, 1}})},
            PEER, -1},
        {"a pending entry whose requesters gave up goes at the next tick",
            {resolve(PEER, arp_resolve::waiting), tick(1)}, PEER, -1},
    };
    for (const arp_sequence& seq : seqs) {
        SCOPED_TRACE(seq.name);
        arp_table table(8, process_heap());
        // Requesters that stay: the pending entry's waiters hold a query
        // its requester holds too, unless the sequence drops them.
        std::vector<arp_query_ptr> queries;
        const bool requesters_stay = std::string(seq.name).find("gave up") == std::string::npos;
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            const arp_step& s = seq.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (s.kind == arp_step::frame) {
                struct rte_arp_hdr arp     = frame_from(s.sender, s.mac, s.opcode, s.target);
                const arp_frame_decision d = receive(table, arp, s.at_us);
                EXPECT_EQ(s.learned, d.learned);
                EXPECT_EQ(s.changed, d.changed);
                EXPECT_EQ(s.reply, d.reply);
                EXPECT_EQ(s.probe, d.probe);
                EXPECT_EQ(s.refuted, d.refuted);
                if (d.changed || d.learned == L::locked || d.learned == L::confirming) {
                    EXPECT_NE(s.mac, d.old_mac.addr_bytes[5]) << "the MAC it had";
                }
                if (d.probe) {
                    EXPECT_EQ(1, d.old_mac.addr_bytes[5]) << "the old MAC is asked";
                }
            } else if (s.kind == arp_step::resolve) {
                arp_query_ptr q = make_arp_query(0, s.sender);
                arp_waiter w{wait_req_ptr(), arp_query_ptr::ref(q.get())};
                if (requesters_stay)
                    queries.push_back(std::move(q));
                EXPECT_EQ(s.resolved, table.on_resolve(s.sender, w).outcome);
            } else if (s.kind == arp_step::pin) {
                struct rte_ether_addr mac = {};
                EXPECT_EQ(s.link_mac != 0, table.pin(s.sender, &mac));
                EXPECT_EQ(s.link_mac, mac.addr_bytes[5]);
            } else {
                std::vector<arp_action> out;
                table.on_tick(s.at_us, out);
                ASSERT_EQ(s.actions.size(), out.size());
                for (size_t k = 0; k < out.size(); ++k) {
                    EXPECT_EQ(s.actions[k].first, out[k].kind) << "action " << k;
                    EXPECT_EQ(s.actions[k].second, out[k].mac.addr_bytes[5]) << "action " << k;
                    EXPECT_EQ(seq.host, out[k].ipv4) << "action " << k;
                }
            }
        }
        const arp_entry* e = table.find(seq.host);
        if (seq.entry_mac < 0) {
            EXPECT_EQ(nullptr, e);
        } else {
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(seq.entry_mac, e->mac.addr_bytes[5]);
        }
    }
}

}} // namespace ixo::test
