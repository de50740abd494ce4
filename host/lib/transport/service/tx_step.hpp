// The worker's transmit step: the filled frames of each send client of a
// port go to the port's stage (through the client's send callback, or
// straight from the link for the short form's), each replaced by a fresh
// buffer in its free-buffer ring.
#pragma once

#include "transport/observe/io_counters.hpp"
#include "transport/service/client_wakeups.hpp"
#include "transport/bringup/tx_stage.hpp"

namespace ixo { namespace transport { namespace dpdk {
struct port_clients;
struct send_client_state;

class tx_step
{
public:
    // The counters are the service's, shared with its other steps; wakeups
    // wakes the clients given fresh buffers.
    tx_step(io_counters_live& counters, client_wakeups& wakeups) : _counters(counters), _wakeups(wakeups) {}
    tx_step(const tx_step&)            = delete;
    tx_step& operator=(const tx_step&) = delete;

    // The port's send clients' filled frames, from where the last pass
    // stopped; the frames taken.
    int _tx_burst(port_clients& pc);

    // Puts one fresh buffer from the link into a send client's free ring.
    enum class push_result { pushed, pool_empty, ring_full };
    push_result push_free_buffer(send_client_state* client);

private:
    // While the port is stalled: wakes the senders that wait with buffers
    // in their rings.
    void _wake_held_senders(port_clients& pc);
    // Up to n frames of a client with a flow-control callback, asked
    // before each, into stage; true if the client got fresh buffers.
    bool _send_each(send_client_state* client, unsigned n, tx_stage& stage);
    // n frames of a client without one, dequeued and replaced in bulk.
    bool _send_batch(send_client_state* client, unsigned n, tx_stage& stage);
    // Puts fresh buffers in the free ring for sent frames that left the
    // client's custody; true if any were queued.
    bool _replace_sent(send_client_state* client, unsigned sent);
    // Refills the free-buffer ring of a client holding fewer than its
    // frame count, up to BURST_SIZE per call; true if any were added.
    bool _top_up_send_buffers(send_client_state* client);

    io_counters_live& _counters;
    client_wakeups& _wakeups;
};

}}} // namespace ixo::transport::dpdk
