// ARP of the I/O service: learning and answering received ARP frames,
// resolution requests (served from the cache or waiting for an answer),
// ARP requests sent, the resolution a client thread asks for when it
// attaches a send link, and the pins of attached links' remote hosts.
#include "transport/ixo-dpdk/arp_cache.hpp"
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

namespace ixo { namespace transport {

using dpdk::arp_entry;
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

} // namespace

int dpdk_io_service::_process_arp(dpdk_port* port, uint16_t queue, struct rte_arp_hdr* arp_frame)
{
    const struct rte_ether_addr sender_mac = arp_frame->arp_data.arp_sha;
    const uint32_t sender_ipv4             = arp_frame->arp_data.arp_sip;
    bool refused                           = false;
    // A zero or multicast sender address is no host's: learning it would
    // complete waiting resolutions with it, and a reply would go nowhere.
    if (!rte_is_valid_assigned_ether_addr(&sender_mac)) {
        bump(_counters.arp_bad_sender);
        return -EINVAL;
    }
    {
        spin_guard guard(&port->_arp_spinlock);
        dpdk::arp_cache& cache = port->_arp_cache;
        switch (cache.decide(sender_ipv4)) {
            case dpdk::arp_learn::update: {
                arp_entry* entry = cache.find(sender_ipv4);
                rte_ether_addr_copy(&sender_mac, &entry->mac);
                for (wait_req* req : entry->waiting) {
                    if (arp_query_ptr query = dpdk::take_arp_query(req))
                        rte_ether_addr_copy(&sender_mac, &query->mac);
                    _complete(req);
                }
                entry->waiting.clear();
                break;
            }
            case dpdk::arp_learn::learn: {
                arp_entry* entry = dpdk::arp_entry_create(sender_mac);
                if (entry == nullptr) {
                    bump(_counters.arp_no_memory);
                    return -ENOMEM;
                }
                try {
                    if (!cache.insert_learned(sender_ipv4, entry))
                        dpdk::arp_entry_destroy(entry); // decided with room: cannot be
                } catch (...) {
                    dpdk::arp_entry_destroy(entry);
                    throw;
                }
                break;
            }
            case dpdk::arp_learn::refuse:
                // Full: a sender nobody asked for would only grow the heap.
                bump(_counters.arp_not_learned);
                refused = true;
                break;
        }
    }
    if (refused) {
        // The logger holds back all but a few of these per second.
        const auto* ip = reinterpret_cast<const uint8_t*>(&sender_ipv4);
        IXO_LOG_WARNING(IO_SERVICE_LOG, "Port " << port->_id << ": ARP cache full ("
                                                << port->_arp_cache.capacity()
                                                << " entries), sender " << unsigned(ip[0]) << '.'
                                                << unsigned(ip[1]) << '.' << unsigned(ip[2])
                                                << '.' << unsigned(ip[3]) << " not learned");
    }
    if (dpdk::arp_wants_reply(*arp_frame, port->_ipv4)) {
        if (port->_arp_reply(queue, arp_frame) == 0)
            bump(_counters.arp_replies);
        else
            bump(_counters.arp_tx_failed);
    }
    return 0;
}

int dpdk_io_service::_send_arp_request(dpdk_port* port, uint16_t queue, uint32_t ipv4)
{
    struct rte_mbuf* mbuf = rte_pktmbuf_alloc(port->_tx_pool);
    if (mbuf == nullptr) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "Could not allocate packet buffer for ARP request");
        bump(_counters.arp_tx_failed);
        return -ENOMEM;
    }
    auto* eth = rte_pktmbuf_mtod(mbuf, struct rte_ether_hdr*);
    std::memset(&eth->dst_addr, 0xff, sizeof(eth->dst_addr));
    rte_ether_addr_copy(&port->_mac, &eth->src_addr);
    eth->ether_type = rte_cpu_to_be_16(RTE_ETHER_TYPE_ARP);

    auto* arp         = reinterpret_cast<struct rte_arp_hdr*>(eth + 1);
    arp->arp_hardware = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    arp->arp_protocol = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    arp->arp_hlen     = RTE_ETHER_ADDR_LEN;
    arp->arp_plen     = sizeof(uint32_t);
    arp->arp_opcode   = rte_cpu_to_be_16(RTE_ARP_OP_REQUEST);
    rte_ether_addr_copy(&port->_mac, &arp->arp_data.arp_sha);
    arp->arp_data.arp_sip = port->_ipv4;
    std::memset(&arp->arp_data.arp_tha, 0, sizeof(arp->arp_data.arp_tha));
    arp->arp_data.arp_tip = ipv4;

    constexpr uint16_t frame_len = dpdk::ETHER_HDR_LEN + dpdk::ARP_HDR_LEN;
    mbuf->data_len               = frame_len;
    mbuf->pkt_len                = frame_len;
    if (rte_eth_tx_burst(port->_id, queue, &mbuf, 1) != 1) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "ARP request not sent: Descriptor ring full");
        bump(_counters.arp_tx_failed);
        rte_pktmbuf_free(mbuf);
        return -EAGAIN;
    }
    bump(_counters.arp_requests);
    return 0;
}

int dpdk_io_service::_service_arp_request(wait_req* req)
{
    // The servicer's query reference: stored with the request while it
    // waits, dropped when the request is answered or refused now.
    arp_query_ptr query = dpdk::take_arp_query(req);
    // The worker takes no strong reference to the context: dropping the
    // last one here would destroy the context, and this service with it,
    // on the lcore. The port is one of this service's own.
    const bool ctx_sptr = !_ctx.expired();
    IXO_ASSERT_THROW(ctx_sptr);
    // Only this worker may transmit on the ports it polls.
    dpdk_port* port = _port(query->port_id);
    if (port == nullptr) {
        IXO_LOG_ERROR(IO_SERVICE_LOG, "ARP request for port "
                                          << query->port_id
                                          << ", which this I/O service does not serve");
        req->result = -ENODEV;
        return 0;
    }
    const uint32_t ipv4 = query->ipv4;
    int result          = 0;
    {
        spin_guard guard(&port->_arp_spinlock);
        dpdk::arp_cache& cache = port->_arp_cache;
        arp_entry* entry       = cache.find(ipv4);
        if (entry != nullptr && !rte_is_zero_ether_addr(&entry->mac)) {
            rte_ether_addr_copy(&entry->mac, &query->mac);
            return 0;
        }
        if (entry == nullptr) {
            const struct rte_ether_addr zero = {};
            entry                            = dpdk::arp_entry_create(zero);
            if (entry != nullptr) {
                // A local requester is never refused: a full cache gives up
                // an entry nothing depends on, if it has one.
                if (cache.full()) {
                    if (arp_entry* victim = cache.take_victim()) {
                        dpdk::arp_entry_destroy(victim);
                        bump(_counters.arp_evicted);
                    }
                }
                try {
                    cache.insert_pending(ipv4, entry);
                } catch (...) {
                    dpdk::arp_entry_destroy(entry);
                    throw;
                }
            }
        }
        if (entry == nullptr) {
            result = -ENOMEM;
        } else {
            // Completed when the answer arrives.
            entry->waiting.push_back(req);
            req->data = query.release();
            _send_arp_request(port, 0, ipv4);
            return -EAGAIN;
        }
    }
    // Stored nowhere, so completed now: nothing is left behind and the
    // requester goes on to its next try at once.
    bump(_counters.arp_no_memory);
    req->result = result;
    return 0;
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
        return ret == 0 && req->result == 0;
    };
    bool answered = try_once(ARP_FIRST_WAIT_US);
    if (!answered && is_running())
        answered = try_once(ARP_SECOND_WAIT_US);
    if (!answered) {
        if (!is_running())
            _raise_stopped("attach send_link");
        throw ixo::io_error("DPDK: Could not reach host");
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
