// The worker's receive step: one receive poll of a port, the verdict of
// each frame, UDP datagrams to the clients of their flow (through the
// receive table it owns), ARP frames to the service's ARP handling, and the
// return of frames the receive clients released.
#pragma once

#include "transport/observe/io_counters.hpp"
#include "transport/service/flow_table.hpp"
#include "transport/wire/rx_classify.hpp"
#include <rte_mbuf.h>
#include <cstdint>

namespace ixo { namespace transport {

class udp_dpdk_link;
class dpdk_io_service;
struct dpdk_io_if;

namespace dpdk {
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
    // The counters are the service's, shared with its other steps; the
    // service gets the ARP frames and wakes the clients given frames.
    rx_step(io_counters_live& counters, dpdk_io_service& service) : _counters(counters), _service(service) {}
    rx_step(const rx_step&)            = delete;
    rx_step& operator=(const rx_step&) = delete;

    // The receive table: created by the worker when it starts, its flows
    // opened and closed by the flow requests.
    flow_table& flows() { return _flows; }

    // One receive poll of the port's queue; the frames received.
    int burst(dpdk_port* port, uint16_t queue);
    // Released frames back from the port's receive clients: from every
    // client on a pass that received nothing (idle) or when the port has
    // RELEASE_TURNS clients or fewer, otherwise from RELEASE_TURNS in turn.
    int release(port_clients& pc, bool idle);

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

    io_counters_live& _counters;
    dpdk_io_service& _service;
    flow_table _flows;
};

} // namespace dpdk
}} // namespace ixo::transport
