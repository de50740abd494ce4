// The worker's handlers of the service queue's requests: flows opened and
// closed (the receive table's flows; a send side's remote host pinned in
// ARP) and clients connected to and disconnected from their port. Each
// handler completes its request.
#pragma once

#include "transport/observe/io_counters.hpp"
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

class arp_step;
class client_wakeups;
class flow_table;
class tx_step;
struct port_clients;

class request_handlers
{
public:
    // What they share with the service: its ports, whose client lists only
    // the handlers change; the receive step's table, whose flows and their
    // client lists only the handlers change; the ARP step, which keeps the
    // pins; the transmit step, which gives a send client its first buffers;
    // the wake-ups, whose retry list a client leaves with its
    // disconnection; the queue the requests are completed on; and the
    // counters.
    request_handlers(std::vector<port_clients>& ports,
        flow_table& flows,
        arp_step& arp,
        tx_step& tx,
        client_wakeups& wakeups,
        service_queue& queue,
        io_counters_live& counters)
        : _ports(ports)
        , _rx_table(flows)
        , _arp(arp)
        , _tx(tx)
        , _wakeups(wakeups)
        , _queue(queue)
        , _counters(counters)
    {}
    request_handlers(const request_handlers&)            = delete;
    request_handlers& operator=(const request_handlers&) = delete;

    // The handlers keep the service's established names, underscore and all.
    // REASON_FLOW_OPEN and REASON_FLOW_CLOSE (flow_args): the receive side's
    // flow, or the send side's pin. The result: 0, or why the request was
    // refused.
    int _service_flow_open(wait_req* req);
    int _service_flow_close(wait_req* req);
    // REASON_XPORT_CONNECT and REASON_XPORT_DISCONNECT (the client's
    // dpdk_io_if, its own or a further link's).
    int _service_xport_connect(wait_req* req);
    int _service_xport_disconnect(wait_req* req);

private:
    std::vector<port_clients>& _ports;
    flow_table& _rx_table;
    arp_step& _arp;
    tx_step& _tx;
    client_wakeups& _wakeups;
    service_queue& _queue;
    io_counters_live& _counters;
};

}}} // namespace ixo::transport::dpdk
