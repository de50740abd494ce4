// What one UDP link carried: a read-only snapshot a program takes to log its
// own losses (udp_link::get_counters).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ixo { namespace transport {

// Every frame given to the link for sending is accounted for in each
// snapshot: offered = sent + send_pending + every send_dropped_* counter.
struct link_counters
{
    uint64_t received = 0; // datagrams delivered to (or kept by) a client of the link
    uint64_t sent     = 0; // frames the port took (rte_eth_tx_burst accepted them)
    // Received datagrams of the link that no client got, by reason.
    uint64_t recv_dropped_ring_full   = 0; // the accepting client's ring was full
    uint64_t recv_dropped_no_receiver = 0; // every client's receive callback declined
    uint64_t recv_dropped_oversize    = 0; // datagram beyond the link's recv_frame_size
    // Send frames dropped, by reason (nothing was sent, the buffer was freed).
    // packet size beyond the send frame size, or beyond what the port
    // carried then (its kernel interface's MTU lowered: af_packet)
    uint64_t send_dropped_oversize = 0;
    uint64_t send_dropped_stalled  = 0; // the port took no frame for 1 ms (link down, ring full)
    uint64_t send_dropped_prepare  = 0; // refused by the driver's transmit preparation
    // released on the link from a thread other than the worker that sends
    // on its port (the call raised; such frames go through a send client)
    uint64_t send_dropped_wrong_thread = 0;
    // Frames given to the link to send (packet size > 0), and those of them
    // the port has neither taken nor dropped yet: they wait in its transmit
    // stage (at most 64; at most 8 while the port takes nothing).
    uint64_t offered      = 0;
    uint64_t send_pending = 0;

    // Every counter as (name, value), in the order above.
    std::vector<std::pair<std::string, uint64_t>> by_name() const
    {
        return {{"received", received}, {"sent", sent}, {"recv_dropped_ring_full", recv_dropped_ring_full},
            {"recv_dropped_no_receiver", recv_dropped_no_receiver},
            {"recv_dropped_oversize", recv_dropped_oversize},
            {"send_dropped_oversize", send_dropped_oversize}, {"send_dropped_stalled", send_dropped_stalled},
            {"send_dropped_prepare", send_dropped_prepare},
            {"send_dropped_wrong_thread", send_dropped_wrong_thread}, {"offered", offered},
            {"send_pending", send_pending}};
    }
};

}} // namespace ixo::transport
