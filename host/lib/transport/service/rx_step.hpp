// The worker's receive step: one receive poll per port and pass, the verdict
// of each frame, UDP datagrams to the clients of their flow (each client's
// frames of a burst into its ring together), ARP frames to the ARP step, and
// the take-back of the frames the clients released. It owns the receive
// table, which it reads for every datagram.
#pragma once

#include "transport/observe/io_counters.hpp"
#include "transport/service/flow_table.hpp"
#include "transport/wire/mbuf_free_batch.hpp"
#include "transport/wire/rx_classify.hpp"
#include <rte_mbuf.h>
#include <cstdint>

namespace ixo { namespace transport {

class udp_dpdk_link;
struct dpdk_io_if;

namespace dpdk {
class arp_step;
class client_wakeups;
class dpdk_port;
struct port_clients;
struct recv_client_state;

// The frames of one receive burst accepted by each client, in arrival order,
// delivered with one enqueue and at most one wake-up per client.
struct rx_deliveries
{
    static constexpr unsigned MAX_FRAMES = 16; // the receive burst

    struct client_frames
    {
        dpdk_io_if* client; // the client's own entry
        unsigned count;
        void* frames[MAX_FRAMES];
        udp_dpdk_link* links[MAX_FRAMES]; // each frame's (a client may have several)
    };

    // The entry of client, added if it has none.
    client_frames& of(dpdk_io_if* client)
    {
        for (unsigned i = 0; i < size; ++i) {
            if (clients[i].client == client)
                return clients[i];
        }
        clients[size].client = client;
        clients[size].count  = 0;
        return clients[size++];
    }

    unsigned size = 0;
    client_frames clients[MAX_FRAMES];
};

class rx_step
{
public:
    // What it shares with the service: the counters; the pass's batch of
    // frames freed on the worker; the wake-ups of the clients given frames;
    // the ARP step, which takes the ARP frames.
    rx_step(io_counters_live& counters, mbuf_free_batch& freed, client_wakeups& wakeups, arp_step& arp)
        : _counters(counters)
        , _freed(freed)
        , _wakeups(wakeups)
        , _arp(arp)
    {}
    rx_step(const rx_step&)            = delete;
    rx_step& operator=(const rx_step&) = delete;

    // The receive table: created by the worker when it starts and freed when
    // it ends; its flows and their client lists changed by the request
    // handlers only.
    flow_table& flows() { return _rx_table; }

    // One receive poll of the port's queue: each frame classified and
    // dropped, given to the ARP step or offered to its flow's clients, then
    // each client's frames delivered. The frames received.
    int _rx_burst(dpdk_port* port, uint16_t queue);
    // Released frames back from the port's receive clients: from every
    // client on a pass that received nothing (idle) or when the port has
    // RELEASE_TURNS clients or fewer, otherwise from RELEASE_TURNS in turn.
    int _rx_release(port_clients& pc, bool idle);

private:
    void _rx_one(dpdk_port* port, uint16_t queue, struct rte_mbuf* mbuf, rx_deliveries& deliveries);
    // Offers the datagram to its flow's clients; one that accepts it gets
    // it in deliveries.
    int _process_udp(struct rte_mbuf* mbuf, const flow_key& key, rx_deliveries& deliveries);
    // Puts each client's frames of the burst into its ring, waking it once.
    void _deliver(rx_deliveries& deliveries);
    // Up to BURST_SIZE released frames of a receive client, each to its
    // flow-control callback, with one dequeue; the number planned.
    unsigned _take_back_released(recv_client_state* client);

    // Read for every datagram: held here, not through a reference.
    flow_table _rx_table;
    io_counters_live& _counters;
    mbuf_free_batch& _freed;
    client_wakeups& _wakeups;
    arp_step& _arp;
};

} // namespace dpdk
}} // namespace ixo::transport
