// The transmit side of one port on its worker: frames go to the port's
// queue, and a port that takes nothing (link down, ring stuck) costs the
// worker a bounded time, after which its frames are dropped and counted.
#pragma once

#include "transport/ixo-dpdk/io_counters.hpp"
#include <rte_mbuf.h>
#include <cstdint>

namespace ixo { namespace transport { namespace dpdk {

class tx_stage
{
public:
    // How long a port may refuse frames before they are dropped: a healthy
    // NIC drains a full descriptor ring well within it, and the worker stays
    // responsive to requests and other ports.
    static constexpr uint64_t STALL_LIMIT_US = 1000;

    // counters is the worker's; the stage bumps tx_dropped_stalled there.
    tx_stage(uint16_t port_id, uint16_t queue, io_counters_live& counters);
    tx_stage(const tx_stage&) = delete;
    tx_stage& operator=(const tx_stage&) = delete;

    uint16_t port_id() const { return _port_id; }
    uint16_t queue() const { return _queue; }

    // Puts one prepared frame on the wire; the stage owns it from here.
    // Retries while the port refuses, for at most STALL_LIMIT_US since it
    // last took a frame; once past that, a frame the port does not take at
    // once is dropped (freed, counted, a rate-limited warning names the
    // port and its link state). True when the port took the frame.
    bool send(struct rte_mbuf* mbuf);

    // True while the port has refused frames for longer than the limit.
    bool stalled() const { return _stalled; }

    // The stage the worker running on this thread serves now, or null (any
    // other thread). A link on the worker sends through it.
    static tx_stage* current();

    // Makes stage current on this thread for the life of the scope.
    class scope
    {
    public:
        explicit scope(tx_stage* stage);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        tx_stage* _previous;
    };

private:
    void _drop(struct rte_mbuf* mbuf);

    uint16_t _port_id;
    uint16_t _queue;
    io_counters_live& _counters;
    uint64_t _stall_limit_tsc; // STALL_LIMIT_US in TSC cycles
    bool _stalled = false;
    const char* _link_text = "unknown"; // link state read when the stall began
};

// Sends one frame from a thread that is no worker (nothing staged there):
// retries for at most tx_stage::STALL_LIMIT_US, then frees the frame. True
// when the port took it.
bool send_bounded(uint16_t port_id, uint16_t queue, struct rte_mbuf* mbuf);

}}} // namespace ixo::transport::dpdk
