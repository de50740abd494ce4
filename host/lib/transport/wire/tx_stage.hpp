// The transmit stage of one port's queue 0, owned by the port and bound to
// the worker that serves it: frames released during a pass (send callbacks,
// ARP) wait here in release order and leave with one tx_prepare and one
// tx_burst per pass, the shape of DPDK's rte_eth_tx_buffer.
// What the port does not take stays for the next pass; a port that takes
// nothing (link down, ring stuck) for STALL_LIMIT_US is stalled: its frames
// are dropped and counted on their links, but for the newest STALLED_HOLD,
// which are offered again each pass (a driver such as af_packet moves its
// ring only when tx_burst is called) until the port takes frames again. The
// worker never waits on one frame.
//
// The binding says who may send on the queue: while a worker holds it, its
// thread alone (through the stage); while none does, any thread may send a
// frame straight to the port.
#pragma once

#include "transport/observe/io_counters.hpp"
#include "transport/observe/link_send_counts.hpp"
#include "transport/wire/mbuf_free_batch.hpp"
#include <rte_mbuf.h>
#include <atomic>
#include <cstdint>
#include <thread>

namespace ixo { namespace transport { namespace dpdk {

class tx_stage
{
public:
    // Frames staged per port: four clients' bursts of one pass.
    static constexpr unsigned CAPACITY = 64;
    // How long a port may take nothing before its staged frames are
    // dropped: a healthy NIC drains a full descriptor ring well within it.
    static constexpr uint64_t STALL_LIMIT_US = 1000;
    // Frames a stalled stage keeps offering: enough for the ARP answers to a
    // few peers coming back, few enough that a long outage sends little
    // that is stale once it ends.
    static constexpr unsigned STALLED_HOLD = 8;

    // With sw_ip_cksum (a port without the offload) the stage writes the
    // IPv4 header checksums of each burst before the driver sees them.
    // Unbound until a worker binds it.
    tx_stage(uint16_t port_id, uint16_t queue, bool sw_ip_cksum = false);
    // Frees what is still staged (not sent, not counted: see drain()).
    ~tx_stage();
    tx_stage(const tx_stage&)            = delete;
    tx_stage& operator=(const tx_stage&) = delete;

    // Binds the stage to the calling thread, the worker that runs the
    // passes: from now on only it sends on the queue, through the stage,
    // counting the stage's drops in counters (the service's) and freeing
    // released receive frames into freed (its pass's batch). False, and
    // nothing changed, when another worker holds the stage.
    bool bind(io_counters_live& counters, mbuf_free_batch& freed);
    // By the worker, after its drain: the queue is free for direct sends.
    void unbind();

    // Who holds the stage, seen from the calling thread (any thread; one
    // atomic load).
    enum class holder { none, caller, other };
    holder held_by() const
    {
        const std::thread::id owner = _owner.load(std::memory_order_acquire);
        if (owner == std::thread::id())
            return holder::none;
        return owner == std::this_thread::get_id() ? holder::caller : holder::other;
    }
    // The bound worker's batch of frames to free after its pass; that
    // worker only.
    mbuf_free_batch& freed() const { return *_freed; }

    uint16_t port_id() const { return _port_id; }
    uint16_t queue() const { return _queue; }
    unsigned staged() const { return _count; }
    unsigned room() const { return CAPACITY - _count; }
    // True from the port taking nothing for the limit until it takes a
    // frame again: the worker then takes no frames from its send clients.
    bool stalled() const { return _stalled; }

    // Stages a frame whose headers are written; the stage owns it and counts
    // its fate in owner (null: only in the service's counters, as for ARP).
    // A full stage is flushed first, and while the port takes nothing it is
    // retried for what is left of the stall limit (not at all once
    // stalled), after which the staged frames are dropped.
    void add(struct rte_mbuf* mbuf, link_send_counts* owner = nullptr);
    // One tx_prepare over the frames not yet prepared (a frame it refuses is
    // dropped, logged and counted) and one tx_burst over every staged frame.
    // What the port does not take stays staged, in order, until the port has
    // taken nothing for the stall limit; then all but the newest
    // STALLED_HOLD are dropped (freed, counted, a rate-limited warning names
    // the port and its link state), and so on each flush while it takes
    // nothing. Frames sent.
    unsigned flush();
    // Counts a frame the link refused before staging it (its packet size
    // beyond the send frame size).
    void count_oversize() { io_counters_live::bump(_counters->tx_dropped_oversize); }
    // Flushes until the stage is empty or the port took nothing for the
    // stall limit, then drops what is left (the worker's end).
    void drain();

private:
    void _prepare();
    // Removes the frames [0, n) from the front, keeping the order.
    void _shift(unsigned n);
    // Drops the n oldest staged frames, counted on their links.
    void _drop_oldest(unsigned n);
    void _drop_staged() { _drop_oldest(_count); }
    // Counts the first n staged frames as sent on their links.
    void _count_sent(unsigned n);
    // Counts the ARP frames among the first sent frames (arp_replies,
    // arp_requests): those counters count what the port took.
    void _count_sent_arp(unsigned sent);

    uint16_t _port_id;
    uint16_t _queue;
    bool _sw_ip_cksum;
    // The binding: the worker's thread (none: unbound), read by any thread;
    // its counters and free batch, used by that thread only.
    std::atomic<std::thread::id> _owner{std::thread::id()};
    io_counters_live* _counters = nullptr;
    mbuf_free_batch* _freed     = nullptr;
    uint64_t _stall_limit_tsc; // STALL_LIMIT_US in TSC cycles
    // TSC when the port last took a frame or the first refused frame waited.
    uint64_t _waiting_since = 0;
    bool _stalled           = false;
    const char* _link_text  = "unknown"; // link state read when the stall began
    unsigned _count         = 0;
    unsigned _prepared      = 0; // frames [0, _prepared) passed tx_prepare
    unsigned _arp_staged    = 0; // ARP frames among the staged ones, at most
    struct rte_mbuf* _frames[CAPACITY];
    link_send_counts* _owners[CAPACITY]; // beside _frames, in step with it
};

// Sends one prepared frame on a port no worker holds the stage of (nothing
// staged there): retries for at most tx_stage::STALL_LIMIT_US, then frees the
// frame. With sw_ip_cksum its IPv4 header checksum is written first. True
// when the port took it.
bool send_bounded(uint16_t port_id, uint16_t queue, struct rte_mbuf* mbuf, bool sw_ip_cksum);

}}} // namespace ixo::transport::dpdk
