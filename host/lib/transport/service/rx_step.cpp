// The worker's receive step: one receive poll per port and pass, the verdict
// of each frame, UDP datagrams to the clients of their flow, ARP frames to
// the ARP step, and the return of released frames.
#include "transport/service/rx_step.hpp"
#include "transport/service/arp_step.hpp"
#include "transport/service/client_state.hpp"
#include "transport/service/client_wakeups.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/service/io_service_detail.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/log.hpp>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <algorithm>

namespace ixo { namespace transport { namespace dpdk {

namespace {
constexpr unsigned BURST_SIZE    = dpdk_io_service::BURST_SIZE;
constexpr unsigned RELEASE_TURNS = dpdk_io_service::RELEASE_TURNS;
} // namespace

// What the worker does with a frame the receive verdict drops, one row per
// reason: its counter, the level of its log line (silent: none) and the
// line. Each row's log line has a log site of its own, so that a flood of
// one reason does not hold back the lines of another.
#define IXO_RX_DROPS(X)                                                                                      \
    X(bad_cksum, drop_bad_cksum, warning, "RX packet has bad IP cksum")                                      \
    X(missing_cksum, drop_missing_cksum, warning, "RX packet missing IP cksum")                              \
    X(truncated, drop_truncated, debug, "Dropping packet: runt or truncated headers")                        \
    X(ip_opts_frag, drop_ip_opts_frag, debug, "Dropping packet: IPv4 options or fragment")                   \
    X(bad_udp_len, drop_bad_udp_len, debug, "Dropping packet: bad UDP length")                               \
    X(bad_ip_version, drop_bad_ip_version, debug, "Dropping packet: IPv4 version not 4")                     \
    X(bad_ihl, drop_bad_ihl, debug, "Dropping packet: IPv4 header length below 20 bytes")                    \
    X(bad_ip_len, drop_bad_ip_len, debug, "Dropping packet: bad IPv4 total length")                          \
    X(bad_l4_cksum, drop_bad_l4_cksum, debug, "Dropping packet: bad UDP checksum")                           \
    /* Headers and payload are read from the first segment only. */                                          \
    X(multi_seg, drop_multi_seg, debug, "Dropping packet: multi-segment frame")                              \
    X(not_ip, drop_not_ip, silent, "")                                                                       \
    X(not_for_us, drop_not_for_us, silent, "")                                                               \
    X(foreign_mac, drop_foreign_mac, silent, "")                                                             \
    X(not_udp, drop_not_udp, silent, "")

#define IXO_RX_DROP_LOG_warning(text) IXO_LOG_WARNING(IO_SERVICE_LOG, text)
#define IXO_RX_DROP_LOG_debug(text) IXO_LOG_DEBUG(IO_SERVICE_LOG, text)
#define IXO_RX_DROP_LOG_silent(text) (void)0

int rx_step::_rx_burst(dpdk_port* port, uint16_t queue)
{
    struct rte_mbuf* bufs[BURST_SIZE];
    const uint16_t n = rte_eth_rx_burst(port->id(), queue, bufs, BURST_SIZE);
    if (n == 0)
        return 0;
    bump(_counters.rx_frames, n);
    static_assert(BURST_SIZE <= rx_deliveries::MAX_FRAMES, "a burst fits the deliveries");
    rx_deliveries deliveries;
    uint16_t i = 0;
    try {
        for (; i < n; ++i)
            _rx_one(port, queue, bufs[i], deliveries);
    } catch (...) {
        // A callback raised (the worker ends on this): what was accepted is
        // delivered, the frames not yet looked at go back to the pool.
        for (++i; i < n; ++i)
            rte_pktmbuf_free(bufs[i]);
        _deliver(deliveries);
        throw;
    }
    _deliver(deliveries);
    return n;
}

void rx_step::_rx_one(dpdk_port* port, uint16_t queue, struct rte_mbuf* mbuf, rx_deliveries& deliveries)
{
    const rx_verdict v = rx_classify(mbuf, port->rx_addr(), port->rx_cksum_in_software());
    switch (v.kind) {
        case rx_kind::arp:
            bump(_counters.arp_received);
            _arp._process_arp(port, queue, rte_pktmbuf_mtod_offset(mbuf, struct rte_arp_hdr*, ETHER_HDR_LEN));
            rte_pktmbuf_free(mbuf);
            return;
        case rx_kind::udp: _process_udp(mbuf, v.key, deliveries); return;
        case rx_kind::drop: break;
    }
    switch (v.reason) {
#define IXO_RX_DROP_CASE(reason, counter, level, text)                                                       \
    case rx_drop::reason:                                                                                    \
        IXO_RX_DROP_LOG_##level(text);                                                                       \
        bump(_counters.counter);                                                                             \
        break;
        IXO_RX_DROPS(IXO_RX_DROP_CASE)
#undef IXO_RX_DROP_CASE
        case rx_drop::none: break;
    }
    rte_pktmbuf_free(mbuf);
}

int rx_step::_process_udp(struct rte_mbuf* mbuf, const flow_key& key, rx_deliveries& deliveries)
{
    flow_client_list* flow_clients = _rx_table.find(key);
    if (flow_clients == nullptr) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No link entry in rx table");
        bump(_counters.drop_no_flow);
        rte_pktmbuf_free(mbuf);
        return -ENOENT;
    }
    if (flow_clients->empty()) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No xports for link");
        bump(_counters.drop_no_clients);
        rte_pktmbuf_free(mbuf);
        return -ENOENT;
    }
    udp_dpdk_link* link = flow_clients->front()->link;
    // The receive verdict cut the buffer to its datagram. One larger than
    // the link's frame size would overrun a frame its user sized from
    // get_recv_frame_size().
    const size_t payload = size_t(mbuf->data_len) - HDR_SIZE_UDP_IPV4;
    if (payload > link->get_recv_frame_size()) {
        IXO_LOG_WARNING(IO_SERVICE_LOG,
            "Dropping packet: datagram of " << payload << " bytes beyond its link's recv_frame_size "
                                            << link->get_recv_frame_size());
        bump(_counters.drop_recv_oversize);
        link->count_recv_dropped_oversize();
        rte_pktmbuf_free(mbuf);
        return -EMSGSIZE;
    }
    // The buffer becomes the link's frame in place: what a trip through the
    // link's receive list (enqueue_recv_mbuf, then get_recv_buff) returns,
    // without writing the list links twice, and with only the record fields
    // that changed since the buffer's last arrival written.
    frame_buff::uptr buff(dpdk_frame_buff::make_recv(mbuf));
    for (dpdk_io_if* client : *flow_clients) {
        if (!client->recv_cb(buff, link, link))
            continue;
        if (!buff) {
            bump(_counters.rx_delivered);
            link->count_received(1);
            return 0;
        }
        // Accepted for delivery: into the state's incoming ring (received
        // frames for a receive state, its free-buffer ring for a send
        // state) with the burst's other frames for it. A receive state's
        // rings hold no more frames than it asked for; one frame beyond
        // that could not be given back through them (the ring itself may
        // have room for more, its size is a power of two). A send state's
        // set grows by the frame until it sends it (the transmit step
        // shrinks it back), up to what its rings hold.
        client_state* state = client->io_client;
        // By the client's own entry: the frames of all its links go into
        // its rings together.
        rx_deliveries::client_frames& d = deliveries.of(&state->io_if);
        // Frames the state has released but the worker not yet taken back
        // are no longer its: take them back before calling it full.
        if (client->is_recv && state->num_frames_in_use + d.count >= state->num_frames)
            _take_back_released(static_cast<recv_client_state*>(state));
        // A send state's set may grow only as far as its rings hold: every
        // frame it has must fit its send ring when it sends them all.
        const size_t limit = client->is_recv ? state->num_frames : state->ring_capacity;
        if (state->num_frames_in_use + d.count >= limit) {
            link->free_recv_buff(std::move(buff), _freed);
            IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No space in recv queue");
            bump(_counters.drop_recv_ring_full);
            link->count_recv_dropped_ring_full();
            return 0;
        }
        d.links[d.count]    = link;
        d.frames[d.count++] = buff.release();
        return 0;
    }
    IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No receiver xport found");
    bump(_counters.drop_no_receiver);
    link->count_recv_dropped_no_receiver();
    link->free_recv_buff(std::move(buff), _freed);
    return -ENOENT;
}

void rx_step::_deliver(rx_deliveries& deliveries)
{
    dpdk_io_if* delivered[rx_deliveries::MAX_FRAMES];
    unsigned num_delivered = 0;
    for (unsigned c = 0; c < deliveries.size; ++c) {
        rx_deliveries::client_frames& d = deliveries.clients[c];
        client_state* state             = d.client->io_client;
        const unsigned queued = rte_ring_enqueue_burst(state->rings.to_client(), d.frames, d.count, nullptr);
        for (unsigned i = queued; i < d.count; ++i) {
            d.links[i]->free_recv_buff(frame_buff::uptr(static_cast<frame_buff*>(d.frames[i])), _freed);
            IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No space in recv queue");
            bump(_counters.drop_recv_ring_full);
            d.links[i]->count_recv_dropped_ring_full();
        }
        if (queued == 0)
            continue;
        state->num_frames_in_use += queued;
        bump(_counters.rx_delivered, queued);
        // Each link's count, one call per run of its frames.
        unsigned from = 0;
        for (unsigned i = 1; i <= queued; ++i) {
            if (i == queued || d.links[i] != d.links[from]) {
                d.links[from]->count_received(i - from);
                from = i;
            }
        }
        delivered[num_delivered++] = d.client;
    }
    if (num_delivered != 0)
        _wakeups.wake(delivered, num_delivered);
}

int rx_step::_rx_release(port_clients& pc, bool idle)
{
    int total            = 0;
    const size_t clients = pc.recv_clients.size();
    // The flow-control callbacks' frees go back to the pools in bulk, with
    // the pass's other frees (the link's release_recv_buff on this worker
    // puts them in the service's batch, through the port's stage).
    if (idle || clients <= RELEASE_TURNS) {
        for (recv_client_state* client : pc.recv_clients)
            total += static_cast<int>(_take_back_released(client));
        return total;
    }
    // A busy pass with many clients takes back from RELEASE_TURNS of them in
    // turn: each has then released several frames since its last turn, taken
    // with one dequeue. A client that runs out of frames meanwhile is taken
    // back from when its next frame arrives.
    size_t i = pc.next_release_turn < clients ? pc.next_release_turn : 0;
    for (unsigned k = 0; k < RELEASE_TURNS; ++k) {
        total += static_cast<int>(_take_back_released(pc.recv_clients[i]));
        if (++i == clients)
            i = 0;
    }
    pc.next_release_turn = i;
    return total;
}

unsigned rx_step::_take_back_released(recv_client_state* client)
{
    struct rte_ring* ring = client->rings.to_worker();
    const unsigned n      = std::min<unsigned>(rte_ring_count(ring), BURST_SIZE);
    if (n == 0)
        return 0;
    void* frames[BURST_SIZE];
    const unsigned got = rte_ring_dequeue_burst(ring, frames, n, nullptr);
    if (got != n)
        IXO_LOG_ERROR(IO_SERVICE_LOG, "RX Q Count doesn't match actual");
    udp_dpdk_link* link = client->io_if.link;
    // The short form's callback would only give each frame back to the
    // link: the worker frees them into its batch itself.
    if (client->releases_to_link) {
        for (unsigned i = 0; i < got; ++i)
            link->free_recv_buff(frame_buff::uptr(static_cast<frame_buff*>(frames[i])), _freed);
    } else {
        for (unsigned i = 0; i < got; ++i)
            client->fc_cb(frame_buff::uptr(static_cast<frame_buff*>(frames[i])), link, link);
    }
    client->num_frames_in_use -= got;
    bump(_counters.rx_released, got);
    return n;
}

}}} // namespace ixo::transport::dpdk
