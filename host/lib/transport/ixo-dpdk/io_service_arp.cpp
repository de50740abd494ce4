// ARP of the I/O service: learning and answering received ARP frames,
// resolution requests (served from the cache or waiting for an answer),
// ARP requests sent, the resolution a client thread asks for when it
// attaches a send link, and the pins of attached links' remote hosts.
#include "transport/ixo-dpdk/arp_table.hpp"
#include "transport/ixo-dpdk/wire.hpp"
#include "transport/ixo-dpdk/dpdk_ctx.hpp"
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include "transport/ixo-dpdk/dpdk_port.hpp"
#include "transport/ixo-dpdk/io_service_detail.hpp"
#include "transport/ixo-dpdk/raise_logged.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <rte_byteorder.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <cstring>
#include <string>
#include <utility>

namespace ixo { namespace transport {

using dpdk::arp_query;
using dpdk::arp_query_ptr;
using dpdk::bump;
using dpdk::dpdk_port;
using dpdk::IO_SERVICE_LOG;
using dpdk::wait_req;
using dpdk::wait_req_ptr;

namespace {

// ARP waits of an attach: a first try, then a patient one.
constexpr int64_t ARP_FIRST_WAIT_US  = 3000000;
constexpr int64_t ARP_SECOND_WAIT_US = 30000000;

// The port's ARP spinlock, released however the block is left: the lcore
// must never leave it held (the port's destructor spins on it).
class spin_guard
{
public:
    explicit spin_guard(rte_spinlock_t* lock) : _lock(lock) { rte_spinlock_lock(_lock); }
    ~spin_guard() { rte_spinlock_unlock(_lock); }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    rte_spinlock_t* _lock;
};

// Dotted IPv4 of an address in network byte order (client threads only:
// it allocates).
std::string ipv4_text(uint32_t ipv4)
{
    const auto* ip = reinterpret_cast<const uint8_t*>(&ipv4);
    return std::to_string(ip[0]) + '.' + std::to_string(ip[1]) + '.' + std::to_string(ip[2]) + '.'
           + std::to_string(ip[3]);
}

} // namespace

int dpdk_io_service::_process_arp(
    dpdk_port* port, uint16_t /*queue: replies go through the port's stage*/, struct rte_arp_hdr* arp_frame)
{
    dpdk::arp_frame_decision d;
    {
        spin_guard guard(&port->_arp_spinlock);
        d = port->_arp_cache.on_frame(*arp_frame, port->_ipv4);
    }
    switch (d.learned) {
        case dpdk::arp_learn::bad_sender:
            bump(_counters.arp_bad_sender);
            return -EINVAL;
        case dpdk::arp_learn::no_memory:
            bump(_counters.arp_no_memory);
            return -ENOMEM;
        case dpdk::arp_learn::refuse: {
            bump(_counters.arp_not_learned);
            // The logger holds back all but a few of these per second.
            const auto* ip = reinterpret_cast<const uint8_t*>(&d.sender_ipv4);
            IXO_LOG_WARNING(IO_SERVICE_LOG, "Port " << port->_id << ": ARP cache full ("
                                                    << port->_arp_cache.capacity()
                                                    << " entries), sender " << unsigned(ip[0])
                                                    << '.' << unsigned(ip[1]) << '.'
                                                    << unsigned(ip[2]) << '.' << unsigned(ip[3])
                                                    << " not learned");
            break;
        }
        case dpdk::arp_learn::update:
        case dpdk::arp_learn::learn:
            break;
    }
    for (dpdk::arp_waiter& w : d.completed) {
        if (w.query)
            rte_ether_addr_copy(&d.sender_mac, &w.query->mac);
        _complete(w.req.release());
    }
    if (d.reply)
        _stage_arp_reply(port, *arp_frame);
    return 0;
}

dpdk::tx_stage* dpdk_io_service::_stage_of(const dpdk_port* port)
{
    dpdk::port_clients* pc = _clients_of(port->_id);
    return pc != nullptr ? pc->stage.get() : nullptr;
}

void dpdk_io_service::_stage_arp_reply(dpdk_port* port, const struct rte_arp_hdr& request)
{
    struct rte_mbuf* mbuf = rte_pktmbuf_alloc(port->_tx_pool);
    if (mbuf == nullptr) {
        IXO_LOG_WARNING("DPDK", "Could not allocate packet buffer for ARP response");
        bump(_counters.arp_tx_failed);
        return;
    }
    const size_t len = dpdk::write_arp_reply(rte_pktmbuf_mtod(mbuf, void*),
        rte_pktmbuf_tailroom(mbuf), request, port->_mac, port->_ipv4);
    dpdk::tx_stage* stage = _stage_of(port);
    if (len == 0 || stage == nullptr) {
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return;
    }
    // A port that takes nothing would only drop the reply later: give it up
    // now, as when the descriptor ring refuses it.
    if (stage->stalled()) {
        IXO_LOG_WARNING("DPDK", "_arp_reply" << ": TX descriptor ring is full");
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return;
    }
    mbuf->data_len = static_cast<uint16_t>(len);
    mbuf->pkt_len  = static_cast<uint32_t>(len);
    // Leaves with the pass's other frames, in order.
    stage->add(mbuf);
    bump(_counters.arp_replies);
}

int dpdk_io_service::_send_arp_request(dpdk_port* port, uint16_t queue, uint32_t ipv4)
{
    struct rte_mbuf* mbuf = rte_pktmbuf_alloc(port->_tx_pool);
    if (mbuf == nullptr) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "Could not allocate packet buffer for ARP request");
        bump(_counters.arp_tx_failed);
        return -ENOMEM;
    }
    const size_t len = dpdk::write_arp_request(rte_pktmbuf_mtod(mbuf, void*),
        rte_pktmbuf_tailroom(mbuf), port->_mac, port->_ipv4, ipv4);
    if (len == 0) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "ARP request not sent: no room in the packet buffer");
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return -ENOMEM;
    }
    mbuf->data_len = static_cast<uint16_t>(len);
    mbuf->pkt_len  = static_cast<uint32_t>(len);
    // A request the port cannot send now is not staged: the resolution's
    // next try sends a fresh one. The link state is what the link-state
    // interrupt last reported (no driver call).
    dpdk::tx_stage* stage = queue == 0 ? _stage_of(port) : nullptr;
    struct rte_eth_link link;
    const bool link_down = rte_eth_link_get_nowait(port->_id, &link) == 0
                           && link.link_status == RTE_ETH_LINK_DOWN;
    if (stage == nullptr || link_down || stage->stalled()) {
        if (link_down) {
            IXO_LOG_WARNING(IO_SERVICE_LOG,
                "ARP request not sent: the link of port " << port->_id << " is down");
        }
        IXO_LOG_WARNING(IO_SERVICE_LOG, "ARP request not sent: Descriptor ring full");
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return -EAGAIN;
    }
    stage->add(mbuf);
    bump(_counters.arp_requests);
    return 0;
}

int dpdk_io_service::_service_arp_request(wait_req* req)
{
    // The servicer's references: kept by the table while the request waits,
    // handed back to the dispatch (which completes the request) otherwise.
    dpdk::arp_waiter waiter{wait_req_ptr::adopt(req), dpdk::take_arp_query(req)};
    auto answer_now = [&](int result) {
        req->result = result;
        waiter.req.release();
        return 0;
    };
    // The worker takes no strong reference to the context: dropping the
    // last one here would destroy the context, and this service with it,
    // on the lcore. The port is one of this service's own.
    const bool ctx_sptr = !_ctx.expired();
    IXO_ASSERT_THROW(ctx_sptr);
    arp_query* query = waiter.query.get();
    // Only this worker may transmit on the ports it polls.
    dpdk_port* port = _port(query->port_id);
    if (port == nullptr) {
        IXO_LOG_ERROR(IO_SERVICE_LOG, "ARP request for port "
                                          << query->port_id
                                          << ", which this I/O service does not serve");
        return answer_now(-ENODEV);
    }
    const uint32_t ipv4 = query->ipv4;
    dpdk::arp_resolve_decision d;
    {
        spin_guard guard(&port->_arp_spinlock);
        d = port->_arp_cache.on_resolve(ipv4, waiter);
    }
    if (d.evicted)
        bump(_counters.arp_evicted);
    switch (d.outcome) {
        case dpdk::arp_resolve::known:
            rte_ether_addr_copy(&d.mac, &query->mac);
            return answer_now(0);
        case dpdk::arp_resolve::waiting:
            // Completed when the answer arrives.
            _send_arp_request(port, 0, ipv4);
            return -EAGAIN;
        case dpdk::arp_resolve::too_many: {
            const auto* ip = reinterpret_cast<const uint8_t*>(&ipv4);
            IXO_LOG_ERROR(IO_SERVICE_LOG, "Port " << port->_id << ": " << dpdk::MAX_ARP_WAITERS
                                                  << " requests wait for the ARP answer of "
                                                  << unsigned(ip[0]) << '.' << unsigned(ip[1])
                                                  << '.' << unsigned(ip[2]) << '.'
                                                  << unsigned(ip[3]) << " already; refused");
            return answer_now(-EBUSY);
        }
        case dpdk::arp_resolve::no_memory:
            break;
    }
    // Stored nowhere, so completed now: nothing is left behind and the
    // requester goes on to its next try at once.
    bump(_counters.arp_no_memory);
    return answer_now(-ENOMEM);
}

struct rte_ether_addr dpdk_io_service::_resolve_mac(dpdk_port* port, uint32_t ipv4)
{
    struct rte_ether_addr mac;
    if ((ipv4 | port->netmask()) == UINT32_MAX) {
        std::memset(&mac, 0xff, sizeof(mac));
        return mac;
    }
    arp_query_ptr query = dpdk::make_arp_query(port->id(), ipv4);
    auto try_once       = [&](int64_t timeout_us) {
        wait_req_ptr req = query ? dpdk::make_arp_request(query) : wait_req_ptr();
        if (!req)
            dpdk::raise_logged(IO_SERVICE_LOG, "Could not allocate wait_req for ARP request");
        const int ret = _submit_wait(req.get(), timeout_us);
        if (ret == -ENODEV || ret == -ENOBUFS)
            dpdk::take_arp_query(req.get()); // never queued
        if (ret == 0 && req->result == -EBUSY) {
            dpdk::raise_logged(IO_SERVICE_LOG,
                "Too many attaches wait for the ARP answer of " + ipv4_text(ipv4) + " on port "
                    + std::to_string(port->id()));
        }
        return ret == 0 && req->result == 0;
    };
    bool answered = try_once(ARP_FIRST_WAIT_US);
    if (!answered && is_running()) {
        IXO_LOG_WARNING(IO_SERVICE_LOG,
            "No ARP answer from " << ipv4_text(ipv4) << " on port " << port->id()
                                  << " within 3 s; asking again for up to 30 s");
        answered = try_once(ARP_SECOND_WAIT_US);
    }
    if (!answered) {
        if (!is_running())
            _raise_stopped("attach send_link");
        const std::string cause = "No ARP answer from " + ipv4_text(ipv4) + " on port "
                                  + std::to_string(port->id())
                                  + " to the two requests sent (3 s, then 30 s)";
        IXO_LOG_ERROR(IO_SERVICE_LOG, cause);
        ixo::throw_with_cause(ixo::io_error("DPDK: Could not reach host"), cause);
    }
    rte_ether_addr_copy(&query->mac, &mac);
    return mac;
}

void dpdk_io_service::_pin_remote(udp_dpdk_link* link, bool attach)
{
    if (link == nullptr || link->get_port() == nullptr)
        return;
    // Counted per link: a send side detached without having been attached
    // takes no pin away from another link to the same host.
    const bool changed = attach ? _pinned_links.insert(link).second : _pinned_links.erase(link) != 0;
    if (!changed)
        return;
    dpdk_port* port = link->get_port();
    spin_guard guard(&port->_arp_spinlock);
    if (attach)
        port->_arp_cache.pin(link->get_remote_ipv4());
    else
        port->_arp_cache.unpin(link->get_remote_ipv4());
}

}} // namespace ixo::transport
