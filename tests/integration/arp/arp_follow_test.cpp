// A peer that changes its MAC, in the rig: the kernel's end (the macvlan at
// 192.168.10.2) takes a new address with `ip link set ... address`, and
// announces it the ways a host does, by a gratuitous ARP or by the ARP
// request it sends before it next talks to the port. The port's entry and
// the attached send link follow it once the lock time has passed, the change
// is logged with both MACs, and datagrams arrive at the new MAC.
#include "datapath_rig.hpp"
#include "rig_main.hpp"
#include "transport/arp/arp_table.hpp"
#include <gtest/gtest.h>
#include <ixo/utils/sleep.hpp>
#include <net/ethernet.h>
#include <rte_arp.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace ixo { namespace test {

using namespace ixo::transport;

namespace {

std::string mac_text(const struct rte_ether_addr& mac)
{
    char text[18];
    const uint8_t* b = mac.addr_bytes;
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

void run(const std::string& cmd)
{
    ASSERT_EQ(0, std::system((cmd + " >/dev/null 2>&1").c_str())) << cmd;
}

void write_sysctl(const std::string& path, const char* value)
{
    std::ofstream f("/proc/sys/" + path);
    f << value;
    ASSERT_TRUE(f.good()) << path;
}

// How the peer tells the port its new MAC.
enum class announce { gratuitous, own_request };

struct mac_change
{
    const char* name;
    struct rte_ether_addr new_mac;
    announce how;
};

// Sends n numbered datagrams through the link's send client; the number the
// kernel socket received within a second of the last.
size_t send_and_count(test_link& tl, send_io_if::sptr& sender, uint32_t n)
{
    for (uint32_t seq = 0; seq < n; ++seq) {
        frame_buff::uptr frame = sender->get_send_buff(1000);
        if (!frame)
            return 0;
        std::memcpy(frame->data(), &seq, sizeof(seq));
        frame->set_packet_size(64);
        sender->release_send_buff(std::move(frame));
    }
    return tl.sock.drain(1000);
}

bool same_mac(const struct rte_ether_addr& a, const struct rte_ether_addr& b)
{
    return rte_is_same_ether_addr(&a, &b) != 0;
}

// A 42-byte ARP frame from sha/sip (network order) for tip, to eth_dst.
std::vector<uint8_t> arp_frame(uint16_t op,
    const struct rte_ether_addr& sha,
    uint32_t sip,
    uint32_t tip,
    const struct rte_ether_addr& eth_dst)
{
    std::vector<uint8_t> frame(sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr), 0);
    struct rte_ether_hdr eth = {};
    struct rte_arp_hdr arp   = {};
    eth.dst_addr             = eth_dst;
    eth.src_addr             = sha;
    eth.ether_type           = rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP);
    arp.arp_hardware         = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    arp.arp_protocol         = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    arp.arp_hlen             = RTE_ETHER_ADDR_LEN;
    arp.arp_plen             = 4;
    arp.arp_opcode           = rte_cpu_to_be_16(op);
    arp.arp_data.arp_sha     = sha;
    arp.arp_data.arp_sip     = sip;
    arp.arp_data.arp_tip     = tip;
    std::memcpy(frame.data(), &eth, sizeof(eth));
    std::memcpy(frame.data() + sizeof(eth), &arp, sizeof(arp));
    return frame;
}

} // namespace

TEST(arp_follow, attached_link_follows_a_peer_that_changes_its_mac)
{
    const std::string iface               = rig().kernel_ifname;
    const struct rte_ether_addr first_mac = rig().kernel_mac;
    if (iface.rfind("ixo", 0) == 0)
        GTEST_SKIP() << "the kernel's end is the tap itself, whose MAC the rig keeps";
    const uint32_t peer = rte_cpu_to_be_32(ipv4_of(KERNEL_ADDR));

    test_link tl(16);
    send_io_if::sptr sender = make_plain_send_client(tl, 16);
    ASSERT_EQ(20u, send_and_count(tl, sender, 20)) << "the link works before the change";
    ASSERT_TRUE(same_mac(first_mac, tl.link->get_remote_mac()));

    const mac_change changes[] = {
        {"a gratuitous ARP", {{0x02, 0x0c, 0x0d, 0x00, 0xaa, 0x02}}, announce::gratuitous},
        {"the peer's own ARP request", first_mac, announce::own_request},
    };
    for (const mac_change& c : changes) {
        SCOPED_TRACE(c.name);
        const struct rte_ether_addr old_mac = tl.link->get_remote_mac();
        const dpdk::io_counters before      = rig().io_srv->get_counters();
        // Past the lock time of the entry's last change.
        ixo::sleep_for_monotonic(std::chrono::microseconds(dpdk::ARP_LOCK_TIME_US + 200000));
        const size_t mark = rig().log.mark();
        write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", c.how == announce::gratuitous ? "1" : "0");
        run("ip link set dev " + iface + " address " + mac_text(c.new_mac));
        if (c.how == announce::own_request) {
            // The kernel forgets the port and asks before its next datagram.
            run("ip neigh flush dev " + iface);
            tl.kernel_send(test_payload(0, 8));
        }
        EXPECT_TRUE(wait_until([&] { return same_mac(c.new_mac, tl.link->get_remote_mac()); }, 3000))
            << "the link still sends to " << mac_text(tl.link->get_remote_mac());
        struct rte_ether_addr entry = {};
        EXPECT_TRUE(rig().port->arp_lookup(peer, &entry));
        EXPECT_TRUE(same_mac(c.new_mac, entry)) << "entry " << mac_text(entry);
        EXPECT_TRUE(rig().log.contains(mark,
            std::string(KERNEL_ADDR) + " moved from " + mac_text(old_mac) + " to " + mac_text(c.new_mac)
                + "; 1 attached send link(s) follow"));
        EXPECT_EQ(20u, send_and_count(tl, sender, 20)) << "datagrams reach the new MAC";
        const dpdk::io_counters after = rig().io_srv->get_counters();
        EXPECT_EQ(before.arp_changed + 1, after.arp_changed);
        if (c.how == announce::own_request) {
            // Its request is answered, and counted once the port took the reply.
            EXPECT_TRUE(wait_until(
                [&] { return rig().io_srv->get_counters().arp_replies > before.arp_replies; }, 1000));
        }
    }
    write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", "0");
}

// Answers claiming another MAC within the lock time are ignored: the
// kernel's gratuitous ARP right after a change, then a forged reply.
TEST(arp_follow, a_second_mac_within_the_lock_time_is_ignored)
{
    const std::string iface = rig().kernel_ifname;
    if (iface.rfind("ixo", 0) == 0)
        GTEST_SKIP() << "the kernel's end is the tap itself, whose MAC the rig keeps";
    const uint32_t peer = rte_cpu_to_be_32(ipv4_of(KERNEL_ADDR));
    test_link tl(16);
    const struct rte_ether_addr mac = tl.link->get_remote_mac();
    const dpdk::io_counters before  = rig().io_srv->get_counters();
    // Two changes in a row, each announced: the first is taken once the lock
    // time of the last change has passed, the second comes too soon.
    ixo::sleep_for_monotonic(std::chrono::microseconds(dpdk::ARP_LOCK_TIME_US + 200000));
    write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", "1");
    const struct rte_ether_addr moved  = {{0x02, 0x0c, 0x0d, 0x00, 0xbb, 0x02}};
    const struct rte_ether_addr second = {{0x02, 0x0c, 0x0d, 0x00, 0xcc, 0x02}};
    run("ip link set dev " + iface + " address " + mac_text(moved));
    ASSERT_TRUE(wait_until([&] { return same_mac(moved, tl.link->get_remote_mac()); }, 3000));
    run("ip link set dev " + iface + " address " + mac_text(second));
    EXPECT_TRUE(
        wait_until([&] { return rig().io_srv->get_counters().arp_locked > before.arp_locked; }, 3000));
    EXPECT_TRUE(same_mac(moved, tl.link->get_remote_mac()));
    struct rte_ether_addr entry = {};
    EXPECT_TRUE(rig().port->arp_lookup(peer, &entry));
    EXPECT_TRUE(same_mac(moved, entry));
    // Back as it was, announced after the lock time.
    ixo::sleep_for_monotonic(std::chrono::microseconds(dpdk::ARP_LOCK_TIME_US + 200000));
    run("ip link set dev " + iface + " address " + mac_text(mac));
    EXPECT_TRUE(wait_until([&] { return same_mac(mac, tl.link->get_remote_mac()); }, 3000));
    write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", "0");
}

// Forged ARP from the kernel side: unsolicited replies create no entry, and
// frames claiming the port's own address are never learned nor answered.
TEST(arp_follow, forged_arp_is_not_learned)
{
    const struct rte_ether_addr forger    = {{0x02, 0xee, 0xee, 0xee, 0xee, 0x01}};
    const struct rte_ether_addr broadcast = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
    const struct rte_ether_addr port_mac  = rig().port->mac_addr();
    const uint32_t port_ip                = rig().port->ipv4_addr();
    const uint32_t nobody                 = rte_cpu_to_be_32(ipv4_of("192.168.10.3"));
    using c                               = dpdk::io_counters;
    struct
    {
        const char* name;
        std::vector<uint8_t> frame;
        unsigned times;
        uint64_t c::*counter;
        uint32_t not_learned; // address that must have no entry afterwards
    } cases[] = {
        {"unsolicited replies for a host without entry",
            arp_frame(RTE_ARP_OP_REPLY, forger, nobody, port_ip, port_mac), 5, &c::arp_unsolicited, nobody},
        {"a gratuitous reply for a host without entry",
            arp_frame(RTE_ARP_OP_REPLY, forger, nobody, nobody, broadcast), 1, &c::arp_unsolicited, nobody},
        {"a reply claiming the port's address",
            arp_frame(RTE_ARP_OP_REPLY, forger, port_ip, port_ip, port_mac), 1, &c::arp_conflict, port_ip},
        {"a gratuitous request claiming the port's address",
            arp_frame(RTE_ARP_OP_REQUEST, forger, port_ip, port_ip, broadcast), 1, &c::arp_conflict, port_ip},
    };
    raw_link_socket raw(rig().kernel_ifname, ETH_P_ALL);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const dpdk::io_counters before = rig().io_srv->get_counters();
        const size_t mark              = rig().log.mark();
        for (unsigned i = 0; i < k.times; ++i)
            raw.send_frame(k.frame);
        EXPECT_TRUE(wait_until(
            [&] { return rig().io_srv->get_counters().*k.counter >= before.*k.counter + k.times; }, 2000));
        struct rte_ether_addr mac = {};
        EXPECT_FALSE(rig().port->arp_lookup(k.not_learned, &mac)) << "learned " << mac_text(mac);
        const dpdk::io_counters after = rig().io_srv->get_counters();
        EXPECT_EQ(before.arp_replies, after.arp_replies) << "answered";
        if (k.counter == &c::arp_conflict) {
            EXPECT_TRUE(rig().log.contains(mark,
                "Port " + std::to_string(PORT_ID) + ": address conflict: " + PORT_ADDR + " is claimed by "
                    + mac_text(forger)));
        }
    }
}

namespace {

const struct rte_ether_addr BROADCAST_MAC = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
const struct rte_ether_addr FORGED_A      = {{0x02, 0xee, 0xee, 0xee, 0xee, 0x0a}};
const struct rte_ether_addr FORGED_B      = {{0x02, 0xee, 0xee, 0xee, 0xee, 0x0b}};

// The stream of the injection cases: a datagram every millisecond from the
// port to the kernel peer, the way a program streams to a device.
constexpr unsigned STREAM_GAP_US = 1000;

// What one injection case did to the stream.
struct stream_result
{
    uint32_t sent   = 0;
    size_t received = 0;
    long follow_ms  = -1; // the link took change_to's MAC this long after the change
    size_t misdirected() const { return sent - std::min<size_t>(received, sent); }
};

// Streams for duration_ms, calling inject(ms) before the datagram of every
// millisecond; counts what the kernel socket received. With a non-zero
// change_to, notes when the link first sends there.
stream_result stream_while(test_link& tl,
    send_io_if::sptr& sender,
    unsigned duration_ms,
    const std::function<void(unsigned)>& inject,
    const struct rte_ether_addr* change_to = nullptr)
{
    stream_result r;
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned ms = 0; ms < duration_ms; ++ms) {
        inject(ms);
        frame_buff::uptr frame = sender->get_send_buff(1000);
        if (!frame)
            break;
        std::memcpy(frame->data(), &r.sent, sizeof(r.sent));
        frame->set_packet_size(64);
        sender->release_send_buff(std::move(frame));
        ++r.sent;
        if (change_to != nullptr && r.follow_ms < 0 && same_mac(*change_to, tl.link->get_remote_mac()))
            r.follow_ms = long(ms);
        // Paced against the start, so that time spent injecting is caught up.
        const auto next = t0 + std::chrono::microseconds(uint64_t(ms + 1) * STREAM_GAP_US);
        const auto now  = std::chrono::steady_clock::now();
        if (next > now)
            ixo::sleep_for_monotonic(std::chrono::duration_cast<std::chrono::microseconds>(next - now));
    }
    r.received = tl.sock.drain(1000);
    return r;
}

// A forged claim that .2 is at mac: a reply to the port, a broadcast
// request "tell .2" (for another host), or a gratuitous request.
enum class claim_kind { reply, request, gratuitous };
std::vector<uint8_t> claim(claim_kind kind, const struct rte_ether_addr& mac)
{
    const uint32_t peer  = rte_cpu_to_be_32(ipv4_of(KERNEL_ADDR));
    const uint32_t other = rte_cpu_to_be_32(ipv4_of("192.168.10.99"));
    switch (kind) {
        case claim_kind::reply:
            return arp_frame(RTE_ARP_OP_REPLY, mac, peer, rig().port->ipv4_addr(), rig().port->mac_addr());
        case claim_kind::request: return arp_frame(RTE_ARP_OP_REQUEST, mac, peer, other, BROADCAST_MAC);
        case claim_kind::gratuitous: break;
    }
    return arp_frame(RTE_ARP_OP_REQUEST, mac, peer, peer, BROADCAST_MAC);
}

} // namespace

// Forged ARP for the device the port streams to, injected from the kernel
// side past the lock time: a claim of another MAC is first put to the old
// MAC, which answers, so every datagram still reaches the device; requests
// from other subnets teach nothing and get no answer. A real change of the
// device's MAC is still followed within about a second.
TEST(arp_follow, forged_claims_do_not_take_the_stream_away)
{
    const std::string iface = rig().kernel_ifname;
    if (iface.rfind("ixo", 0) == 0)
        GTEST_SKIP() << "the kernel's end is the tap itself, whose MAC the rig keeps";
    const uint32_t peer = rte_cpu_to_be_32(ipv4_of(KERNEL_ADDR));
    test_link tl(64);
    send_io_if::sptr sender            = make_plain_send_client(tl, 64);
    const struct rte_ether_addr device = tl.link->get_remote_mac();
    raw_link_socket raw(iface, ETH_P_ALL);
    using c = dpdk::io_counters;

    struct
    {
        const char* name;
        unsigned duration_ms;
        std::function<void(unsigned)> inject;
        uint64_t c::*counter; // grows by at least one
    } cases[] = {
        {"one forged reply", 1500,
            [&](unsigned ms) {
                if (ms == 100)
                    raw.send_frame(claim(claim_kind::reply, FORGED_A));
            },
            &c::arp_claim_conflict},
        {"one forged broadcast request \"tell .2\"", 1500,
            [&](unsigned ms) {
                if (ms == 100)
                    raw.send_frame(claim(claim_kind::request, FORGED_A));
            },
            &c::arp_claim_conflict},
        {"a gratuitous flood alternating two forged MACs", 3000,
            [&](unsigned ms) {
                if (ms >= 100 && ms < 2600 && ms % 5 == 0)
                    raw.send_frame(claim(claim_kind::gratuitous, ms % 10 == 0 ? FORGED_A : FORGED_B));
            },
            &c::arp_claim_conflict},
        {"the device's MAC and a forged one, flipped every 0.6 s", 6000,
            [&](unsigned ms) {
                if (ms % 600 == 100)
                    raw.send_frame(claim(claim_kind::gratuitous, (ms / 600) % 2 == 0 ? FORGED_A : device));
            },
            &c::arp_claim_conflict},
        {"61 requests from other hosts, 31 of them outside the subnet", 1500,
            [&](unsigned ms) {
                if (ms < 100 || ms >= 161)
                    return;
                const unsigned i                = ms - 100;
                const struct rte_ether_addr mac = {{0x02, 0xee, 0xdd, 0x00, 0x00, uint8_t(i)}};
                const uint32_t from             = i == 60 ? ipv4_of("10.9.9.9")
                                : i < 30                  ? ipv4_of("192.168.10.100") + i
                                                          : ipv4_of("10.9.8.0") + i;
                raw.send_frame(arp_frame(
                    RTE_ARP_OP_REQUEST, mac, rte_cpu_to_be_32(from), rig().port->ipv4_addr(), BROADCAST_MAC));
            },
            &c::arp_other_subnet},
    };
    rig().log.mark(); // flushes the log
    const size_t first_line = rig().log.lines().size();
    const auto t0           = std::chrono::steady_clock::now();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Past the lock time of the entry's last change.
        ixo::sleep_for_monotonic(std::chrono::microseconds(dpdk::ARP_LOCK_TIME_US + 200000));
        const size_t entries_before    = rig().port->arp_cache_entries();
        const dpdk::io_counters before = rig().io_srv->get_counters();
        const size_t mark              = rig().log.mark();
        const stream_result r          = stream_while(tl, sender, k.duration_ms, k.inject);
        const dpdk::io_counters after  = rig().io_srv->get_counters();
        std::printf("%s: %u datagrams sent, %zu misdirected; %llu claims checked, %llu conflicts, "
                    "%llu other-subnet requests, %zu -> %zu entries\n",
            k.name, r.sent, r.misdirected(),
            (unsigned long long)(after.arp_claims_checked - before.arp_claims_checked),
            (unsigned long long)(after.arp_claim_conflict - before.arp_claim_conflict),
            (unsigned long long)(after.arp_other_subnet - before.arp_other_subnet), entries_before,
            rig().port->arp_cache_entries());
        EXPECT_EQ(0u, r.misdirected()) << "of " << r.sent;
        EXPECT_GT(after.*k.counter, before.*k.counter);
        EXPECT_EQ(before.arp_changed, after.arp_changed) << "the entry moved";
        EXPECT_TRUE(same_mac(device, tl.link->get_remote_mac()))
            << "the link sends to " << mac_text(tl.link->get_remote_mac());
        struct rte_ether_addr entry = {};
        EXPECT_TRUE(rig().port->arp_lookup(peer, &entry));
        EXPECT_TRUE(same_mac(device, entry)) << "entry " << mac_text(entry);
        if (&k == &cases[0]) {
            // Logged with both MACs.
            EXPECT_TRUE(rig().log.contains(mark,
                std::string("ARP conflict for ") + KERNEL_ADDR + ": claimed by " + mac_text(FORGED_A)
                    + " while " + mac_text(device) + " still answers"));
        }
        if (k.counter != &c::arp_other_subnet)
            continue;
        {
            EXPECT_EQ(before.arp_other_subnet + 31, after.arp_other_subnet);
            EXPECT_EQ(entries_before + 30, rig().port->arp_cache_entries()) << "the subnet's 30 are learned";
            struct rte_ether_addr mac = {};
            EXPECT_FALSE(rig().port->arp_lookup(rte_cpu_to_be_32(ipv4_of("10.9.9.9")), &mac));
            EXPECT_TRUE(wait_until(
                [&] { return rig().io_srv->get_counters().arp_replies >= before.arp_replies + 30; }, 1000));
            EXPECT_EQ(before.arp_replies + 30, rig().io_srv->get_counters().arp_replies)
                << "only the subnet's requests are answered";
        }
    }

    // One conflict line per address and interval, however many claims.
    rig().log.mark();
    const std::vector<std::string> lines = rig().log.messages();
    const long secs =
        long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count());
    const long conflict_lines =
        std::count_if(lines.begin() + long(first_line), lines.end(), [](const std::string& l) {
            return l.find(std::string("ARP conflict for ") + KERNEL_ADDR) != std::string::npos;
        });
    EXPECT_GE(conflict_lines, 1);
    EXPECT_LE(conflict_lines, 1 + secs / long(rig().port->get_arp_timing().conflict_log_us / 1000000));

    // The device really changes its MAC and says so: the stream follows
    // within about a second, losing only what was in flight meanwhile.
    ixo::sleep_for_monotonic(std::chrono::microseconds(dpdk::ARP_LOCK_TIME_US + 200000));
    const struct rte_ether_addr moved = {{0x02, 0x0c, 0x0d, 0x00, 0xdd, 0x02}};
    const dpdk::io_counters before    = rig().io_srv->get_counters();
    write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", "1");
    const stream_result r = stream_while(
        tl, sender, 2500,
        [&](unsigned ms) {
            if (ms == 100)
                run("ip link set dev " + iface + " address " + mac_text(moved));
        },
        &moved);
    std::printf("a real change of the device's MAC: %u datagrams sent, %zu misdirected, followed "
                "after %ld ms\n",
        r.sent, r.misdirected(), r.follow_ms - 100);
    EXPECT_EQ(before.arp_changed + 1, rig().io_srv->get_counters().arp_changed);
    EXPECT_TRUE(r.follow_ms >= 100 && r.follow_ms <= 100 + 1200) << "followed at " << r.follow_ms << " ms";
    EXPECT_LE(r.misdirected(), size_t(r.follow_ms > 0 ? r.follow_ms - 100 + 50 : 0))
        << "only those in flight during the move are lost";
    // Back as it was.
    ixo::sleep_for_monotonic(std::chrono::microseconds(dpdk::ARP_LOCK_TIME_US + 200000));
    run("ip link set dev " + iface + " address " + mac_text(device));
    EXPECT_TRUE(wait_until([&] { return same_mac(device, tl.link->get_remote_mac()); }, 3000));
    write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", "0");
}

// An entry in use is probed once its host has not been heard for the
// reachable time (shortened here): a host that answers keeps it; a host
// that changed its MAC without a word goes stale, is asked by broadcast,
// and the link follows its answer.
TEST(arp_follow, entries_in_use_are_refreshed)
{
    const std::string iface = rig().kernel_ifname;
    if (iface.rfind("ixo", 0) == 0)
        GTEST_SKIP() << "the kernel's end is the tap itself, whose MAC the rig keeps";
    const dpdk::arp_timing usual = rig().port->get_arp_timing();
    dpdk::arp_timing quick       = usual;
    quick.reachable_us           = 1000000;
    quick.retrans_us             = 200000;
    rig().port->set_arp_timing(quick);
    test_link tl(16);
    send_io_if::sptr sender         = make_plain_send_client(tl, 16);
    const struct rte_ether_addr mac = tl.link->get_remote_mac();

    // Silent use for a few reachable times: probed, answered, kept.
    dpdk::io_counters before = rig().io_srv->get_counters();
    ixo::sleep_for_monotonic(std::chrono::milliseconds(2500));
    dpdk::io_counters after = rig().io_srv->get_counters();
    EXPECT_GE(after.arp_requests, before.arp_requests + 2) << "probes sent";
    EXPECT_EQ(before.arp_stale, after.arp_stale);
    EXPECT_TRUE(same_mac(mac, tl.link->get_remote_mac()));
    EXPECT_EQ(20u, send_and_count(tl, sender, 20));

    // A silent change of MAC: the probes to the old one go unanswered.
    write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", "0");
    const struct rte_ether_addr moved = {{0x02, 0x0c, 0x0d, 0x00, 0xee, 0x02}};
    before                            = rig().io_srv->get_counters();
    const size_t mark                 = rig().log.mark();
    run("ip link set dev " + iface + " address " + mac_text(moved));
    EXPECT_TRUE(wait_until([&] { return same_mac(moved, tl.link->get_remote_mac()); }, 5000))
        << "the link still sends to " << mac_text(tl.link->get_remote_mac());
    after = rig().io_srv->get_counters();
    EXPECT_EQ(before.arp_stale + 1, after.arp_stale);
    EXPECT_EQ(before.arp_changed + 1, after.arp_changed);
    EXPECT_TRUE(rig().log.contains(mark,
        std::string(KERNEL_ADDR) + " did not answer its probes at " + mac_text(mac)
            + "; asking by broadcast"));
    EXPECT_EQ(20u, send_and_count(tl, sender, 20)) << "datagrams reach the new MAC";

    // Back as it was, announced.
    rig().port->set_arp_timing(usual);
    ixo::sleep_for_monotonic(std::chrono::microseconds(dpdk::ARP_LOCK_TIME_US + 200000));
    write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", "1");
    run("ip link set dev " + iface + " address " + mac_text(mac));
    EXPECT_TRUE(wait_until([&] { return same_mac(mac, tl.link->get_remote_mac()); }, 3000));
    write_sysctl("net/ipv4/conf/" + iface + "/arp_notify", "0");
}

}} // namespace ixo::test

int main(int argc, char** argv)
{
    return ixo::test::run_rig_tests(argc, argv, "arp_follow_test");
}
