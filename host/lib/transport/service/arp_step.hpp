// The worker's ARP: learning from and answering the ARP frames the receive
// step hands it, the resolutions clients ask for (answered from the port's
// table or left waiting there for the answer), the ARP requests it sends,
// the tables' clock and the pins of attached send links' remote hosts,
// whose MACs follow a host that moved.
#pragma once

#include "transport/arp/arp_table.hpp"
#include "transport/observe/io_counters.hpp"
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <rte_arp.h>
#include <rte_ether.h>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

namespace ixo { namespace transport {

class udp_dpdk_link;

namespace dpdk {
class dpdk_ctx;
class dpdk_port;
class tx_stage;
struct port_clients;

class arp_step
{
public:
    // The tables' clock: the time is read every 64 passes (tens of
    // microseconds when idle) and the tables tick every 10 ms, a fine enough
    // grain for their probes (hundreds of milliseconds) at no cost per frame.
    static constexpr unsigned ARP_CLOCK_PASSES = 64;
    static constexpr uint64_t ARP_TICK_US      = 10000;

    // What it shares with the service: the ports with their stages (fixed
    // since the service's construction), the queue it completes resolutions
    // on, the counters, and the context, which it only checks.
    arp_step(const std::vector<port_clients>& ports,
        service_queue& queue,
        io_counters_live& counters,
        const std::weak_ptr<dpdk_ctx>& ctx)
        : _ports(ports)
        , _queue(queue)
        , _counters(counters)
        , _ctx(ctx)
    {}
    arp_step(const arp_step&)            = delete;
    arp_step& operator=(const arp_step&) = delete;

    // A received ARP frame of port: learned, answered, waiting resolutions
    // completed. queue is the receive queue; replies go through the port's
    // stage.
    int _process_arp(dpdk_port* port, uint16_t queue, struct rte_arp_hdr* arp_frame);

    // Once a pass: every ARP_CLOCK_PASSES passes the tables' clock, which
    // ticks once ARP_TICK_US has passed since its last tick.
    void clock_pass()
    {
        if (++_arp_clock_passes >= ARP_CLOCK_PASSES) {
            _arp_clock_passes = 0;
            _arp_clock();
        }
    }

    // A REASON_ARP request: 0 when answered now (the caller completes it),
    // -EAGAIN when it waits in the port's table for the answer.
    int _service_arp_request(wait_req* req);

    // Pins (attach) or unpins the ARP entry of a send link's remote host;
    // once per link and side.
    void pin_remote(udp_dpdk_link* link, bool attach);

private:
    // A broadcast request, or with dst a unicast probe to that MAC.
    int _send_arp_request(
        dpdk_port* port, uint16_t queue, uint32_t ipv4, const struct rte_ether_addr* dst = nullptr);
    void _stage_arp_reply(dpdk_port* port, const struct rte_arp_hdr& request);
    // The attached send links of a host whose ARP entry changed take its new MAC.
    void _follow_peer(dpdk_port* port,
        uint32_t ipv4,
        const struct rte_ether_addr& old_mac,
        const struct rte_ether_addr& new_mac);
    void _arp_clock();
    void _arp_act(dpdk_port* port, const arp_action& a);
    // The transmit stage of a port of the service, or null.
    tx_stage* _stage_of(const dpdk_port* port) const;

    const std::vector<port_clients>& _ports;
    service_queue& _queue;
    io_counters_live& _counters;
    const std::weak_ptr<dpdk_ctx>& _ctx;
    // Send links whose remote host's ARP entry is pinned.
    std::unordered_set<udp_dpdk_link*> _pinned_links;
    // The clock: passes since the time was last read, the time of the next
    // tick, and the actions of a tick (kept, so a tick allocates nothing
    // once it has grown).
    unsigned _arp_clock_passes = 0;
    uint64_t _arp_next_tick_us = 0;
    std::vector<arp_action> _arp_actions;
};

} // namespace dpdk
}} // namespace ixo::transport
