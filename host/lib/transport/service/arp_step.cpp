// The worker's ARP: received ARP frames learned and answered, resolution
// requests (served from the table or waiting for an answer), ARP requests
// sent, the tables' clock, and the pins of attached links' remote hosts.
#include "transport/service/arp_step.hpp"
#include "transport/arp/arp_table.hpp"
#include "transport/wire/wire.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/service/io_service_detail.hpp"
#include "transport/bringup/tx_stage.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/assert.hpp>
#include <ixo/log.hpp>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <chrono>
#include <cstdio>
#include <ostream>

namespace ixo { namespace transport { namespace dpdk {

namespace {

// An IPv4 address (network order) and a MAC streamed into a log record
// without allocating, for the worker's lines.
struct ipv4_out
{
    uint32_t ipv4;
};
std::ostream& operator<<(std::ostream& os, ipv4_out a)
{
    const auto* ip = reinterpret_cast<const uint8_t*>(&a.ipv4);
    return os << unsigned(ip[0]) << '.' << unsigned(ip[1]) << '.' << unsigned(ip[2]) << '.'
              << unsigned(ip[3]);
}

struct mac_out
{
    struct rte_ether_addr mac;
};
std::ostream& operator<<(std::ostream& os, const mac_out& m)
{
    char text[3 * RTE_ETHER_ADDR_LEN];
    const uint8_t* b = m.mac.addr_bytes;
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return os << text;
}

bool is_broadcast(const struct rte_ether_addr& mac)
{
    return rte_is_broadcast_ether_addr(&mac) != 0;
}

// The link state the link-state interrupt last reported (no driver call
// on the drivers this transport runs on).
bool link_is_down(uint16_t port_id)
{
    struct rte_eth_link link;
    return rte_eth_link_get_nowait(port_id, &link) == 0 && link.link_status == RTE_ETH_LINK_DOWN;
}

// Sets a written ARP frame's lengths and marks it for the transmit stage,
// which counts it when the port takes it.
void mark_arp(struct rte_mbuf* mbuf, size_t len)
{
    mbuf->data_len    = static_cast<uint16_t>(len);
    mbuf->pkt_len     = static_cast<uint32_t>(len);
    mbuf->packet_type = SENT_ARP_PTYPE;
}

} // namespace

int arp_step::_process_arp(
    dpdk_port* port, uint16_t /*queue: replies go through the port's stage*/, struct rte_arp_hdr* arp_frame)
{
    arp_frame_decision d = port->on_arp_frame(*arp_frame);
    // The logger holds back all but a few records per second of each line.
    switch (d.learned) {
        case arp_learn::bad_sender: bump(_counters.arp_bad_sender); return -EINVAL;
        case arp_learn::no_memory: bump(_counters.arp_no_memory); return -ENOMEM;
        case arp_learn::conflict:
            bump(_counters.arp_conflict);
            IXO_LOG_WARNING(IO_SERVICE_LOG,
                "Port " << port->id() << ": address conflict: " << ipv4_out{d.sender_ipv4}
                        << " is claimed by " << mac_out{d.sender_mac} << " (ARP not learned)");
            return -EADDRINUSE;
        case arp_learn::refuse:
            bump(_counters.arp_not_learned);
            IXO_LOG_WARNING(IO_SERVICE_LOG,
                "Port " << port->id() << ": ARP cache full (" << port->arp_cache_size()
                        << " entries), sender " << ipv4_out{d.sender_ipv4} << " not learned");
            break;
        case arp_learn::unsolicited: bump(_counters.arp_unsolicited); break;
        case arp_learn::locked:
            bump(_counters.arp_locked);
            IXO_LOG_WARNING(IO_SERVICE_LOG,
                "Port " << port->id() << ": ARP for " << ipv4_out{d.sender_ipv4} << " from "
                        << mac_out{d.sender_mac} << " ignored: the entry took " << mac_out{d.old_mac}
                        << " less than " << ARP_LOCK_TIME_US / 1000 << " ms ago");
            break;
        case arp_learn::other_subnet:
            bump(_counters.arp_other_subnet);
            IXO_LOG_DEBUG(IO_SERVICE_LOG,
                "Port " << port->id() << ": ARP request from " << ipv4_out{d.sender_ipv4}
                        << ", outside the port's subnet, ignored");
            return -EINVAL;
        case arp_learn::confirming:
            if (d.probe) {
                bump(_counters.arp_claims_checked);
                IXO_LOG_INFO(IO_SERVICE_LOG,
                    "Port " << port->id() << ": " << ipv4_out{d.sender_ipv4} << " claimed by "
                            << mac_out{d.sender_mac} << "; asking " << mac_out{d.old_mac} << " first");
                _send_arp_request(port, 0, d.sender_ipv4, &d.old_mac);
            }
            break;
        case arp_learn::update:
            if (d.changed)
                _follow_peer(port, d.sender_ipv4, d.old_mac, d.sender_mac);
            break;
        case arp_learn::refuted:
        case arp_learn::learn:
        case arp_learn::probe: break;
    }
    if (d.refuted) {
        bump(_counters.arp_claim_conflict);
        if (d.log_conflict) {
            IXO_LOG_WARNING(IO_SERVICE_LOG,
                "Port " << port->id() << ": ARP conflict for " << ipv4_out{d.sender_ipv4} << ": claimed by "
                        << mac_out{d.claimed_mac} << " while " << mac_out{d.old_mac}
                        << " still answers; the entry keeps " << mac_out{d.old_mac});
        }
    }
    for (arp_waiter& w : d.completed) {
        if (w.query)
            rte_ether_addr_copy(&d.sender_mac, &w.query->mac);
        complete_request(_queue, w.req.release());
    }
    if (d.reply)
        _stage_arp_reply(port, *arp_frame);
    return 0;
}

void arp_step::_follow_peer(dpdk_port* port,
    uint32_t ipv4,
    const struct rte_ether_addr& old_mac,
    const struct rte_ether_addr& new_mac)
{
    // The attached send links of that host send to its new MAC from their
    // next frame on. A link to a broadcast address resolved without ARP.
    unsigned links = 0;
    for (udp_dpdk_link* link : _pinned_links) {
        if (link->get_port() != port || link->get_remote_ipv4() != ipv4
            || is_broadcast(link->get_remote_mac()))
            continue;
        link->set_remote_mac(new_mac);
        ++links;
    }
    bump(_counters.arp_changed);
    IXO_LOG_WARNING(IO_SERVICE_LOG,
        "Port " << port->id() << ": " << ipv4_out{ipv4} << " moved from " << mac_out{old_mac} << " to "
                << mac_out{new_mac} << "; " << links << " attached send link(s) follow");
}

void arp_step::_arp_clock()
{
    const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                                   .count());
    if (now < _arp_next_tick_us)
        return;
    _arp_next_tick_us = now + ARP_TICK_US;
    for (const port_clients& pc : _ports) {
        _arp_actions.clear();
        pc.port->arp_tick(_arp_actions);
        for (const arp_action& a : _arp_actions)
            _arp_act(pc.port, a);
    }
}

void arp_step::_arp_act(dpdk_port* port, const arp_action& a)
{
    switch (a.kind) {
        case arp_action::probe: _send_arp_request(port, 0, a.ipv4, &a.mac); break;
        case arp_action::broadcast: _send_arp_request(port, 0, a.ipv4); break;
        case arp_action::moved: _follow_peer(port, a.ipv4, a.old_mac, a.mac); break;
        case arp_action::stale:
            bump(_counters.arp_stale);
            IXO_LOG_WARNING(IO_SERVICE_LOG,
                "Port " << port->id() << ": " << ipv4_out{a.ipv4} << " did not answer its probes at "
                        << mac_out{a.old_mac} << "; asking by broadcast");
            break;
        case arp_action::expired: bump(_counters.arp_expired); break;
    }
}

tx_stage* arp_step::_stage_of(const dpdk_port* port) const
{
    const port_clients* pc = find_port(_ports, port->id());
    return pc != nullptr ? pc->stage : nullptr;
}

// ARP frames join the port's stage and leave with the pass's other frames,
// in order; the stage counts them in arp_replies / arp_requests when the
// port takes them. What the descriptor ring refuses stays staged, and is
// dropped with the rest under tx_dropped_stalled once the port has taken
// nothing for the stall limit. A stalled port still gets them, with the
// texts of a refused frame: its stage keeps its newest frames and offers
// them each pass, so the answer leaves as soon as the port takes frames
// again and its peer can reach it.
void arp_step::_stage_arp_reply(dpdk_port* port, const struct rte_arp_hdr& request)
{
    struct rte_mbuf* mbuf = rte_pktmbuf_alloc(port->tx_pool());
    if (mbuf == nullptr) {
        IXO_LOG_WARNING("DPDK", "Could not allocate packet buffer for ARP response");
        bump(_counters.arp_tx_failed);
        return;
    }
    const size_t len = write_arp_reply(rte_pktmbuf_mtod(mbuf, void*), rte_pktmbuf_tailroom(mbuf), request,
        port->mac_addr(), port->ipv4_addr());
    tx_stage* stage  = _stage_of(port);
    if (len == 0 || stage == nullptr) {
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return;
    }
    if (stage->stalled())
        IXO_LOG_WARNING("DPDK",
            "_arp_reply"
                << ": TX descriptor ring is full");
    mark_arp(mbuf, len);
    stage->add(mbuf);
}

int arp_step::_send_arp_request(
    dpdk_port* port, uint16_t queue, uint32_t ipv4, const struct rte_ether_addr* dst)
{
    // A request the port cannot send now is not staged: the resolution's
    // next try sends a fresh one.
    if (link_is_down(port->id())) {
        IXO_LOG_WARNING(
            IO_SERVICE_LOG, "ARP request not sent: the link of port " << port->id() << " is down");
        bump(_counters.arp_tx_failed);
        return -EAGAIN;
    }
    struct rte_mbuf* mbuf = rte_pktmbuf_alloc(port->tx_pool());
    if (mbuf == nullptr) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "Could not allocate packet buffer for ARP request");
        bump(_counters.arp_tx_failed);
        return -ENOMEM;
    }
    const size_t len = write_arp_request(rte_pktmbuf_mtod(mbuf, void*), rte_pktmbuf_tailroom(mbuf),
        port->mac_addr(), port->ipv4_addr(), ipv4, dst);
    if (len == 0) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "ARP request not sent: no room in the packet buffer");
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return -ENOMEM;
    }
    tx_stage* stage = queue == 0 ? _stage_of(port) : nullptr;
    if (stage == nullptr) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "ARP request not sent: Descriptor ring full");
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return -EAGAIN;
    }
    mark_arp(mbuf, len);
    stage->add(mbuf);
    return 0;
}

int arp_step::_service_arp_request(wait_req* req)
{
    // The worker takes no strong reference to the context: dropping the
    // last one here would destroy the context, and the service with it,
    // on the lcore. The port is one of the service's own. Checked before
    // the references are taken: when it raises, the request is still the
    // dispatch's, which completes it once as the worker ends.
    const bool ctx_sptr = !_ctx.expired();
    IXO_ASSERT_THROW(ctx_sptr);
    // The servicer's references: kept by the table while the request waits,
    // handed back to the dispatch (which completes the request) otherwise.
    arp_waiter waiter{wait_req_ptr::adopt(req), take_arp_query(req)};
    auto answer_now = [&](int result) {
        req->result = result;
        waiter.req.release();
        return 0;
    };
    arp_query* query = waiter.query.get();
    // Only this worker may transmit on the ports it polls.
    const port_clients* pc = find_port(_ports, query->port_id);
    dpdk_port* port        = pc != nullptr ? pc->port : nullptr;
    if (port == nullptr) {
        IXO_LOG_ERROR(IO_SERVICE_LOG,
            "ARP request for port " << query->port_id << ", which this I/O service does not serve");
        return answer_now(-ENODEV);
    }
    const uint32_t ipv4          = query->ipv4;
    const arp_resolve_decision d = port->resolve(ipv4, waiter);
    if (d.evicted)
        bump(_counters.arp_evicted);
    switch (d.outcome) {
        case arp_resolve::known: rte_ether_addr_copy(&d.mac, &query->mac); return answer_now(0);
        case arp_resolve::waiting:
            // Completed when the answer arrives.
            _send_arp_request(port, 0, ipv4);
            return -EAGAIN;
        case arp_resolve::too_many:
            IXO_LOG_ERROR(IO_SERVICE_LOG,
                "Port " << port->id() << ": " << MAX_ARP_WAITERS << " requests wait for the ARP answer of "
                        << ipv4_out{ipv4} << " already; refused");
            return answer_now(-EBUSY);
        case arp_resolve::no_memory: break;
    }
    // Stored nowhere, so completed now: nothing is left behind and the
    // requester goes on to its next try at once.
    bump(_counters.arp_no_memory);
    return answer_now(-ENOMEM);
}

void arp_step::pin_remote(udp_dpdk_link* link, bool attach)
{
    if (link == nullptr || link->get_port() == nullptr)
        return;
    // Counted per link: a send side detached without having been attached
    // takes no pin away from another link to the same host.
    const bool changed = attach ? _pinned_links.insert(link).second : _pinned_links.erase(link) != 0;
    if (!changed)
        return;
    dpdk_port* port = link->get_port();
    if (!attach) {
        port->unpin(link->get_remote_ipv4());
        return;
    }
    // The entry may have moved since the attach resolved it: from here on
    // the worker keeps the link's MAC with the entry.
    struct rte_ether_addr mac;
    if (port->pin(link->get_remote_ipv4(), &mac) && !is_broadcast(link->get_remote_mac()))
        link->set_remote_mac(mac);
}

}}} // namespace ixo::transport::dpdk
