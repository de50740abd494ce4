// A UDP conversation over a DPDK port: frames live inside the packet buffers,
// received frames carry the UDP payload, sent frames get their Ethernet, IPv4
// and UDP headers written in front of the payload.
#pragma once

#include "transport/bringup/dpdk_port.hpp"
#include "transport/wire/wire.hpp"
#include <ixolib/transport/frame_buff.hpp>
#include <ixolib/transport/link_counters.hpp>
#include <ixolib/transport/link_if.hpp>
#include <rte_ether.h>
#include <rte_mbuf.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace ixo { namespace transport {

// The frame of a DPDK packet buffer. It sits in the 40 bytes right after the
// rte_mbuf header: the private area of receive buffers (the receive pools
// reserve 40 bytes for it), the start of the headroom of transmit buffers.
class dpdk_frame_buff : public frame_buff
{
public:
    // Sets up the frame of a freshly allocated transmit buffer: packet start
    // at dpdk::TX_DATA_OFF, empty, data pointer at the packet start + 42.
    static dpdk_frame_buff* make_send(struct rte_mbuf* mbuf);
    // Sets up the frame of a received UDP packet buffer that the receive
    // verdict has cut to the datagram: the packet size is what the buffer
    // holds after the 42 header bytes.
    static dpdk_frame_buff* make_recv(struct rte_mbuf* mbuf);

    // Where the frame of a packet buffer lives.
    static dpdk_frame_buff* of(struct rte_mbuf* mbuf) { return reinterpret_cast<dpdk_frame_buff*>(mbuf + 1); }

    dpdk_frame_buff* next = nullptr; // receive list neighbours
    dpdk_frame_buff* prev = nullptr;
    struct rte_mbuf* mbuf = nullptr; // the packet buffer holding the frame

private:
    explicit dpdk_frame_buff(struct rte_mbuf* buf, size_t packet_size);
};

// The frame must fit the receive pools' 40-byte private area exactly, and in
// front of the packet data in the headroom of transmit buffers.
static_assert(sizeof(dpdk_frame_buff) == 40, "dpdk_frame_buff must be 40 bytes");
static_assert(RTE_PKTMBUF_HEADROOM >= sizeof(dpdk_frame_buff),
    "the headroom of transmit buffers must hold a dpdk_frame_buff");
static_assert(dpdk::TX_DATA_OFF >= RTE_PKTMBUF_HEADROOM, "the record stays in the headroom");

namespace dpdk {

// The packet buffer holding a frame (a dpdk_frame_buff as void*), found
// without reading the frame.
inline struct rte_mbuf* mbuf_of_frame(void* frame)
{
    return reinterpret_cast<struct rte_mbuf*>(frame) - 1;
}

// The receive list: circular, doubly linked through the frames; head is the
// oldest frame, head->prev the newest. Null head = empty.
void frame_list_push(dpdk_frame_buff*& head, dpdk_frame_buff* frame);
// Unlinks and returns the oldest frame (next and prev cleared), or null.
dpdk_frame_buff* frame_list_pop(dpdk_frame_buff*& head);

// Dotted decimal of an IPv4 address in network order (it allocates: not for
// the worker's data path).
std::string ipv4_text(uint32_t ipv4);

// Which UDP port a text names, for parse_udp_port's checks and messages.
enum class udp_port_role { remote, local };

// A UDP port text as a port in network order: a whole decimal number in
// 1..65535, or "0": any free one for a local port, none yet for a remote
// one (the link receives from any port and sends after set_remote_port).
// Anything else (a sign, spaces, other characters, a number out of range)
// raises ixo::value_error "DPDK: Invalid remote UDP port "<text>": ..." (or
// local), after logging it.
uint16_t parse_udp_port(const std::string& text, udp_port_role role);

// The address text as an IPv4 address in network order; raises
// ixo::runtime_error "DPDK: Invalid destination address <text>" (logged) for
// anything but dotted decimal.
uint32_t parse_remote_ipv4(const std::string& text);

// Raises ixo::assertion_error (after logging the sizes) when a frame size does
// not fit a port of this MTU with the 42 header bytes. Its cause is the
// sizes, and theirs limit when given: what bounds the MTU and what raises it.
void check_frame_sizes(
    size_t mtu, size_t recv_frame_size, size_t send_frame_size, const std::string& limit = std::string());

// Raises ixo::value_error (after logging it) for a frame size or a frame
// count of 0: such a link could carry nothing.
void check_link_params(const link_params_t& params);

// Raises ixo::value_error (after logging it) when remote_ipv4 is the port's
// own address or the network address of its subnet, which no host answers
// for (a /31 or /32 subnet has no network address). All in network order.
void check_remote_ipv4(uint32_t remote_ipv4, uint32_t port_ipv4, uint32_t netmask, uint16_t port_id);

} // namespace dpdk

class udp_dpdk_link
    : public virtual recv_link_if
    , public virtual send_link_if
{
public:
    using sptr = std::shared_ptr<udp_dpdk_link>;

    // On the context's port port_id (defined above the context, in
    // udp_dpdk_link_make.cpp). Addresses in dotted decimal, ports in
    // decimal; local port "0" takes any free one.
    static sptr make(const uint16_t port_id,
        const std::string& remote_addr,
        const std::string& remote_port,
        const std::string& local_port,
        const link_params_t& params);
    // The port is the one that routes to remote_addr; any free local port.
    static sptr make(
        const std::string& remote_addr, const std::string& remote_port, const link_params_t& params);

    // A link on port, which port_owner keeps alive (with its pools) for as
    // long as the link lives.
    udp_dpdk_link(dpdk::dpdk_port& port,
        std::shared_ptr<void> port_owner,
        const std::string& remote_addr,
        const std::string& remote_port,
        const std::string& local_port,
        const link_params_t& params);
    ~udp_dpdk_link() override;

    udp_dpdk_link(const udp_dpdk_link&)            = delete;
    udp_dpdk_link& operator=(const udp_dpdk_link&) = delete;

    size_t get_num_recv_frames() const override { return _num_recv_frames; }
    // Final: the worker compares every received datagram with it.
    size_t get_recv_frame_size() const final { return _recv_frame_size; }
    // Oldest received frame, or null; never waits.
    frame_buff::uptr get_recv_buff(int32_t timeout_ms) override;
    // Frees the frame's packet buffer: on the worker that holds the port's
    // stage into its pass's bulk free, on any other thread at once.
    void release_recv_buff(frame_buff::uptr buff) override;
    // The worker's own release of a received frame: into freed, its pass's
    // bulk free.
    void free_recv_buff(frame_buff::uptr buff, dpdk::mbuf_free_batch& freed);
    size_t get_recv_adapter_id() const override { return _adapter_id; }

    size_t get_num_send_frames() const override { return _num_send_frames; }
    size_t get_send_frame_size() const override { return _send_frame_size; }
    // An empty frame from the port's transmit pool, or null; never waits.
    frame_buff::uptr get_send_buff(int32_t timeout_ms) override;
    // Sends the frame (packet size > 0) or frees it (packet size 0). A packet
    // size beyond the send frame size, or beyond what the port carries now
    // (its max_payload), is dropped, logged and counted. The route is the
    // port's: on the worker that holds the port's stage, the frame joins
    // the stage (stage_send_buff: sent at the end of the pass); on a port
    // no worker holds, it is sent at once. Either way a frame the port does
    // not take within tx_stage::STALL_LIMIT_US is dropped and counted. On
    // any other thread, while a worker holds the stage, the frame would race
    // that worker on the port's queue: it is freed, counted
    // (send_dropped_wrong_thread) and refused with an ixo::runtime_error
    // naming the link; such frames go through a send client.
    void release_send_buff(frame_buff::uptr buff) override;
    // The worker's own route: checks and writes the headers as
    // release_send_buff does, then adds the frame to stage, the port's
    // stage, held by the calling worker (an empty frame is only freed).
    void stage_send_buff(frame_buff::uptr buff, dpdk::tx_stage& stage);
    size_t get_send_adapter_id() const override { return _adapter_id; }

    // n empty frames from the port's transmit pool into frames, all or
    // none (false: the pool has fewer than n). Worker only.
    bool alloc_send_frames(void** frames, unsigned n);

    // Appends a received UDP packet buffer, cut to its datagram by the
    // receive verdict (rx_classify), to the receive list as a frame. Called
    // by the I/O service's worker only.
    void enqueue_recv_mbuf(struct rte_mbuf* mbuf);

    dpdk::dpdk_port* get_port() const { return _port; }
    uint16_t get_local_port() const { return _local_port; } // network order
    // Network order; 0 until a port is set. set_remote_port may run on any
    // thread while the worker writes headers with it: one atomic word.
    uint16_t get_remote_port() const { return _remote_port.load(std::memory_order_relaxed); }
    void set_remote_port(uint16_t port) { _remote_port.store(port, std::memory_order_relaxed); }
    uint32_t get_remote_ipv4() const { return _remote_ipv4; } // network order
    // The remote MAC is set by the attach and, when the peer's ARP entry
    // changes, by the worker, while frames may be released on other threads:
    // one atomic word, so that no frame leaves with half of each.
    struct rte_ether_addr get_remote_mac() const
    {
        const uint64_t word = _remote_mac.load(std::memory_order_relaxed);
        struct rte_ether_addr mac;
        std::memcpy(&mac, &word, sizeof(mac));
        return mac;
    }
    void set_remote_mac(struct rte_ether_addr mac)
    {
        uint64_t word = 0;
        std::memcpy(&word, &mac, sizeof(mac));
        _remote_mac.store(word, std::memory_order_relaxed);
    }
    uint16_t get_queue_id() const { return _queue; }

    // Frames refused by release_send_buff because their packet size exceeded
    // the send frame size or what the port carried then (their buffers were
    // freed, nothing was sent).
    uint64_t get_num_oversize_send_drops() const
    {
        return _oversize_send_drops.load(std::memory_order_relaxed);
    }
    // Frames the port did not take within the stall limit (freed, not
    // sent): sent off the worker, or dropped from its port's stage.
    uint64_t get_num_stalled_send_drops() const { return get_counters().send_dropped_stalled; }
    // What the link carried so far; readable from any thread.
    link_counters get_counters() const;
    // Frames sent at once rather than through a worker's transmit stage
    // (released while no worker held the port's stage); a frame released
    // on the worker always joins its port's stage.
    uint64_t get_num_direct_sends() const { return _tx_sent_direct.load(std::memory_order_relaxed); }

    // Counted by the worker (the only writer of these, so a relaxed load
    // and store each, as for the service's counters).
    void count_received(uint64_t n) { _bump(_rx_frames, n); }
    void count_recv_dropped_ring_full() { _bump(_rx_dropped_ring_full, 1); }
    void count_recv_dropped_no_receiver() { _bump(_rx_dropped_no_receiver, 1); }
    void count_recv_dropped_oversize() { _bump(_rx_dropped_oversize, 1); }

private:
    std::shared_ptr<void> _port_owner; // keeps the port and its pools; declared first, released last
    dpdk::dpdk_port* _port = nullptr;
    uint16_t _local_port   = 0;
    std::atomic<uint16_t> _remote_port{0};
    uint32_t _remote_ipv4 = 0;
    std::atomic<uint64_t> _remote_mac{0}; // zero until the send side is attached
    size_t _num_recv_frames;
    size_t _recv_frame_size;
    size_t _num_send_frames;
    size_t _send_frame_size;
    size_t _adapter_id               = 0;
    dpdk_frame_buff* _recv_buff_head = nullptr;
    uint16_t _queue                  = 0;
    // What became of the frames staged on the worker: the port's block for
    // the local UDP port, which outlives the link.
    dpdk::link_send_counts* _send_counts = nullptr;
    std::atomic<uint64_t> _oversize_send_drops{0};
    // Worker only (relaxed load and store).
    std::atomic<uint64_t> _rx_frames{0};
    std::atomic<uint64_t> _rx_dropped_ring_full{0};
    std::atomic<uint64_t> _rx_dropped_no_receiver{0};
    std::atomic<uint64_t> _rx_dropped_oversize{0};
    std::atomic<uint64_t> _tx_offered_worker{0};
    // From other threads (any number of them): offered, then its outcome.
    std::atomic<uint64_t> _tx_offered_direct{0};
    std::atomic<uint64_t> _tx_sent_direct{0};
    std::atomic<uint64_t> _stalled_send_drops{0};
    std::atomic<uint64_t> _prepare_send_drops{0};
    std::atomic<uint64_t> _wrong_thread_send_drops{0};

    // Checks the packet size against the frame size, the port's MTU now and
    // the buffer, then writes the headers; false for a frame refused (freed,
    // logged, counted on the link by _drop_oversize, off the data path's
    // straight line).
    bool _write_headers(struct rte_mbuf* mbuf, size_t size);
    __attribute__((cold, noinline)) void _drop_oversize(struct rte_mbuf* mbuf, size_t size);
    // Sends one frame at once on a port no worker holds the stage of.
    void _send_direct(dpdk_frame_buff* frame);
    // Frees a frame released on a thread other than the worker that holds
    // the port's stage, counts it and raises.
    [[noreturn]] void _refuse_off_worker(dpdk_frame_buff* frame);

    static void _bump(std::atomic<uint64_t>& c, uint64_t n)
    {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};

}} // namespace ixo::transport
