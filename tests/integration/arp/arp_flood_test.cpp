// ARP flood in the rig: 100 000 ARP requests from distinct made-up senders
// of the port's subnet (the rig gives port 1 a /14 here, so that there are
// enough of them), injected on the kernel side of port 1's tap with a raw
// packet socket. The
// port's ARP cache must stay within its bound and count the senders it did
// not learn, the port must go on answering ARP for its own address, and a
// link to the kernel peer must still attach. Last, destroying the context
// while a user still holds an I/O service stops the service's worker first.
//
// Usage (inside a rig): arp_flood_test [EXPECTED_BOUND] (default: the
// default bound).
#include "io_service_peer.hpp"
#include "transport/arp/arp_table.hpp"
#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/udp_dpdk_link.hpp"
#include "rig_env.hpp"
#include <ixo/utils/sleep.hpp>
#include <ixo/device_addr.hpp>
#include <ixo/log.hpp>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using namespace ::ixo::transport;
using namespace ::ixo::transport::dpdk;

namespace {

// The rig's port 1 and its tap; the kernel peer is its macvlan at .2.
constexpr uint16_t PORT_ID      = 1;
constexpr const char* TAP_IFACE = "ixo1";
constexpr const char* PEER_ADDR = "192.168.10.2";
constexpr uint32_t FLOOD        = 100000;
// sendmmsg batch, and the frames allowed in the tap's queue (1000 deep) at
// once, so that none is dropped before the port reads it.
constexpr unsigned BATCH     = 64;
constexpr uint64_t IN_FLIGHT = 512;

int failures = 0;

void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

uint32_t be_ip(uint32_t host_order)
{
    return rte_cpu_to_be_32(host_order);
}

// A 42-byte ARP frame: broadcast request, or a reply to dst.
std::vector<uint8_t> arp_frame(
    uint16_t op, const rte_ether_addr& sha, uint32_t sip, uint32_t tip, const rte_ether_addr& eth_dst)
{
    std::vector<uint8_t> frame(sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr), 0);
    auto* eth             = reinterpret_cast<rte_ether_hdr*>(frame.data());
    auto* arp             = reinterpret_cast<rte_arp_hdr*>(eth + 1);
    eth->dst_addr         = eth_dst;
    eth->src_addr         = sha;
    eth->ether_type       = rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP);
    arp->arp_hardware     = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    arp->arp_protocol     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    arp->arp_hlen         = RTE_ETHER_ADDR_LEN;
    arp->arp_plen         = 4;
    arp->arp_opcode       = rte_cpu_to_be_16(op);
    arp->arp_data.arp_sha = sha;
    arp->arp_data.arp_sip = sip;
    arp->arp_data.arp_tip = tip;
    return frame;
}

const rte_ether_addr BROADCAST = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

// Sender number i: MAC 02:ee:<i>, address 192.169.0.1 + i (no host of the
// rig, inside the port's 192.168.0.0/14).
rte_ether_addr flood_mac(uint32_t i)
{
    return {{0x02, 0xee, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}};
}
uint32_t flood_ip(uint32_t i)
{
    return be_ip(0xc0a90001u + i);
}

// A raw packet socket on the tap: frames sent on it reach the DPDK port.
class tap_socket
{
public:
    // protocol 0: send only; ETH_P_ALL: also see every frame the port sends.
    tap_socket(const char* ifname, uint16_t protocol)
    {
        _fd = ::socket(AF_PACKET, SOCK_RAW, htons(protocol));
        if (_fd < 0)
            throw std::runtime_error("socket(AF_PACKET): " + std::string(std::strerror(errno)));
        std::memset(&_addr, 0, sizeof(_addr));
        _addr.sll_family   = AF_PACKET;
        _addr.sll_protocol = htons(protocol);
        _addr.sll_ifindex  = static_cast<int>(if_nametoindex(ifname));
        if (_addr.sll_ifindex == 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&_addr), sizeof(_addr)) != 0)
            throw std::runtime_error(std::string("bind AF_PACKET ") + ifname);
        _addr.sll_halen = ETH_ALEN;
        std::memset(_addr.sll_addr, 0xff, ETH_ALEN);
    }
    ~tap_socket() { ::close(_fd); }
    tap_socket(const tap_socket&)            = delete;
    tap_socket& operator=(const tap_socket&) = delete;

    // Sends frames[first, first + n); the number the kernel took.
    unsigned send_batch(std::vector<std::vector<uint8_t>>& frames, size_t first, unsigned n)
    {
        std::vector<iovec> iov(n);
        std::vector<mmsghdr> msgs(n);
        for (unsigned k = 0; k < n; ++k) {
            iov[k].iov_base = frames[first + k].data();
            iov[k].iov_len  = frames[first + k].size();
            std::memset(&msgs[k], 0, sizeof(msgs[k]));
            msgs[k].msg_hdr.msg_iov    = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        unsigned done = 0;
        while (done < n) {
            const int r = ::sendmmsg(_fd, msgs.data() + done, n - done, 0);
            if (r < 0) {
                if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) {
                    ixo::sleep_for_monotonic(std::chrono::microseconds(50));
                    continue;
                }
                throw std::runtime_error("sendmmsg: " + std::string(std::strerror(errno)));
            }
            done += static_cast<unsigned>(r);
        }
        return done;
    }

    void send(const std::vector<uint8_t>& frame)
    {
        if (::send(_fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
            throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    }

    // The next frame arriving from the port that pred accepts; empty when
    // none comes within timeout_ms.
    std::vector<uint8_t> recv_from_port(
        const std::function<bool(const std::vector<uint8_t>&)>& pred, int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<uint8_t> buf(2048);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                return {};
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t len = sizeof(from);
            const ssize_t n =
                ::recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            std::vector<uint8_t> frame(buf.begin(), buf.begin() + n);
            if (pred(frame))
                return frame;
        }
    }

private:
    int _fd = -1;
    sockaddr_ll _addr;
};

// An ARP reply of the port to the requester (sha, sip)?
bool is_reply_to(const std::vector<uint8_t>& f, const rte_ether_addr& sha, uint32_t sip)
{
    if (f.size() < sizeof(rte_ether_hdr) + sizeof(rte_arp_hdr))
        return false;
    rte_ether_hdr eth;
    rte_arp_hdr arp;
    std::memcpy(&eth, f.data(), sizeof(eth));
    std::memcpy(&arp, f.data() + sizeof(eth), sizeof(arp));
    return eth.ether_type == rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP)
        && arp.arp_opcode == rte_cpu_to_be_16(RTE_ARP_OP_REPLY) && arp.arp_data.arp_tip == sip
        && rte_is_same_ether_addr(&arp.arp_data.arp_tha, &sha) && rte_is_same_ether_addr(&eth.dst_addr, &sha);
}

link_params_t tap_params()
{
    link_params_t p;
    p.recv_frame_size = 1458;
    p.send_frame_size = 1458;
    p.num_recv_frames = 16;
    p.num_send_frames = 16;
    return p;
}

int run(size_t expected_bound)
{
    dpdk_ctx::sptr ctx = dpdk_ctx::get();
    ctx->init(ixo::device_addr_t("use_dpdk=1"));
    dpdk_port* port = ctx->get_port(PORT_ID);
    if (port == nullptr)
        throw std::runtime_error("the rig configured no port 1");
    std::shared_ptr<dpdk_io_service> srv = ctx->get_io_service(PORT_ID);
    if (!wait_rig_ready(30000))
        throw std::runtime_error("the rig's kernel side never became ready");

    check(port->arp_cache_size() == expected_bound,
        "the port's ARP cache bound is " + std::to_string(port->arp_cache_size()) + " (expected "
            + std::to_string(expected_bound) + ")");

    // Frames built before the clock starts.
    const uint32_t target = be_ip(0xc0a80a63); // 192.168.10.99: nobody
    std::vector<std::vector<uint8_t>> frames;
    frames.reserve(FLOOD);
    for (uint32_t i = 0; i < FLOOD; ++i)
        frames.push_back(arp_frame(RTE_ARP_OP_REQUEST, flood_mac(i), flood_ip(i), target, BROADCAST));

    tap_socket injector(TAP_IFACE, 0);
    const size_t entries_before = port->arp_cache_entries();
    const io_counters before    = srv->get_counters();
    auto received               = [&] { return srv->get_counters().arp_received - before.arp_received; };

    const auto t0 = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    bool stalled  = false;
    for (size_t first = 0; first < FLOOD; first += BATCH) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(BATCH, FLOOD - first));
        sent += injector.send_batch(frames, first, n);
        // Pace to the port; after a stall (frames lost) go on unpaced.
        if (!stalled && !wait_until([&] { return received() + IN_FLIGHT >= sent; }, 2000))
            stalled = true;
    }
    wait_until([&] { return received() >= sent; }, 5000);
    // Let stragglers (the kernel's own ARP, if any) arrive.
    ixo::sleep_for_monotonic(std::chrono::milliseconds(100));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const io_counters after    = srv->get_counters();
    const size_t entries_after = port->arp_cache_entries();
    const uint64_t got         = after.arp_received - before.arp_received;
    const uint64_t refused     = after.arp_not_learned - before.arp_not_learned;
    const uint64_t learned     = entries_after - entries_before;
    std::printf("flood: %llu frames sent in %.2f s, %llu ARP frames received, %zu -> %zu entries, "
                "%llu not learned, %llu without DPDK heap\n",
        (unsigned long long)sent, secs, (unsigned long long)got, entries_before, entries_after,
        (unsigned long long)refused, (unsigned long long)(after.arp_no_memory - before.arp_no_memory));

    check(entries_after <= expected_bound, "the cache holds at most its bound after the flood");
    check(entries_after == expected_bound, "the flood filled the cache to its bound");
    check(got >= FLOOD, "every flood frame reached the worker (" + std::to_string(got) + ")");
    // Every flood frame is a new sender: learned or refused, nothing else.
    check(refused + learned <= got && got - (refused + learned) <= 8,
        "each ARP frame was learned or counted as not learned");
    check(refused >= FLOOD - (expected_bound - entries_before),
        "the counter shows the refused senders (" + std::to_string(refused) + ")");

    // A request for the port's address from yet another new sender: not
    // learned (full), but answered.
    tap_socket watch(TAP_IFACE, ETH_P_ALL);
    const rte_ether_addr asker_mac = {{0x02, 0xee, 0xff, 0x00, 0x00, 0x01}};
    const uint32_t asker_ip        = be_ip(0xc0abfa01); // 192.171.250.1
    const uint64_t refused_before  = srv->get_counters().arp_not_learned;
    watch.send(arp_frame(RTE_ARP_OP_REQUEST, asker_mac, asker_ip, port->ipv4_addr(), BROADCAST));
    const std::vector<uint8_t> reply = watch.recv_from_port(
        [&](const std::vector<uint8_t>& f) { return is_reply_to(f, asker_mac, asker_ip); }, 3000);
    check(!reply.empty(), "a new sender's request for the port's address is answered when full");
    if (!reply.empty()) {
        rte_arp_hdr arp;
        std::memcpy(&arp, reply.data() + sizeof(rte_ether_hdr), sizeof(arp));
        const rte_ether_addr port_mac = port->mac_addr();
        check(arp.arp_data.arp_sip == port->ipv4_addr()
                && rte_is_same_ether_addr(&arp.arp_data.arp_sha, &port_mac),
            "the reply carries the port's address and MAC");
    }
    wait_until([&] { return srv->get_counters().arp_not_learned > refused_before; }, 1000);
    check(srv->get_counters().arp_not_learned == refused_before + 1
            && port->arp_cache_entries() == entries_after,
        "that sender was counted, not learned");

    // A known sender is still answered (and updated).
    const rte_ether_addr known_mac = flood_mac(0);
    watch.send(arp_frame(RTE_ARP_OP_REQUEST, known_mac, flood_ip(0), port->ipv4_addr(), BROADCAST));
    check(
        !watch
             .recv_from_port(
                 [&](const std::vector<uint8_t>& f) { return is_reply_to(f, known_mac, flood_ip(0)); }, 3000)
             .empty(),
        "a learned sender's request for the port's address is answered");

    // The kernel peer still resolves and attaches with the cache full.
    {
        const uint64_t evicted_before = srv->get_counters().arp_evicted;
        auto link                     = udp_dpdk_link::make(PEER_ADDR, "49600", tap_params());
        bool attached                 = false;
        try {
            srv->attach_send_link(link);
            srv->attach_recv_link(link);
            attached = true;
        } catch (const std::exception& e) {
            std::printf("attach: %s\n", e.what());
        }
        check(attached, "a link to the kernel peer attaches with the cache full");
        const rte_ether_addr peer_mac = link->get_remote_mac();
        check(!rte_is_zero_ether_addr(&peer_mac) && !rte_is_broadcast_ether_addr(&peer_mac),
            "the peer's MAC was resolved");
        check(port->arp_cache_entries() <= expected_bound, "the cache holds its bound after the attach");
        std::printf("attach: %llu learned entries dropped to make room\n",
            (unsigned long long)(srv->get_counters().arp_evicted - evicted_before));
        if (attached) {
            srv->detach_recv_link(link);
            srv->detach_send_link(link);
        }
    }

    // The context goes while this user still holds the service: its worker
    // must be stopped before the ports and the EAL go, and the service must
    // then be safe to use (it refuses) and to destroy.
    port = nullptr;
    ctx.reset();
    dpdk_ctx::release_global();
    check(!srv->is_running(), "destroying the context stopped the held service's worker");
    wait_req* req = wait_req_create(REASON_NONE, nullptr);
    check(req != nullptr && transport::io_service_test_peer::submit_wait(*srv, req, -1) == -ENODEV,
        "the stopped service refuses requests at once");
    wait_req_unref(req);
    srv.reset();
    std::printf("the held service was destroyed after the context\n");
    return failures == 0 ? 0 : 1;
}

} // namespace

}} // namespace ixo::test

int main(int argc, char** argv)
{
    using namespace ixo::test;
    const size_t bound = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : DEFAULT_ARP_CACHE_SIZE;
    try {
        const int rc = run(bound);
        ixo::log::flush();
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "arp_flood_test: %s\n", e.what());
        return 1;
    }
}
