// Receive path of the I/O service: one receive poll per port and pass, the
// verdict of each frame, UDP datagrams to the clients of their flow, ARP
// frames to the ARP handling, and the return of released frames.
#include "transport/client_state.hpp"
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include "transport/ixo-dpdk/dpdk_port.hpp"
#include "transport/ixo-dpdk/io_service_detail.hpp"
#include "transport/ixo-dpdk/mbuf_free_batch.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/log.hpp>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <algorithm>

namespace ixo { namespace transport {

using dpdk::bump;
using dpdk::flow_client_list;
using dpdk::flow_key;
using dpdk::IO_SERVICE_LOG;

int dpdk_io_service::_rx_burst(dpdk::dpdk_port* port, uint16_t queue)
{
    struct rte_mbuf* bufs[BURST_SIZE];
    const uint16_t n = rte_eth_rx_burst(port->id(), queue, bufs, BURST_SIZE);
    if (n == 0)
        return 0;
    bump(_counters.rx_frames, n);
    static_assert(BURST_SIZE <= dpdk::rx_deliveries::MAX_FRAMES, "a burst fits the deliveries");
    dpdk::rx_deliveries deliveries;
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

void dpdk_io_service::_rx_one(dpdk::dpdk_port* port,
    uint16_t queue,
    struct rte_mbuf* mbuf,
    dpdk::rx_deliveries& deliveries)
{
    const dpdk::rx_verdict v =
        dpdk::rx_classify(mbuf, port->rx_addr(), port->rx_cksum_in_software());
    switch (v.kind) {
        case dpdk::rx_kind::arp:
            bump(_counters.arp_received);
            _process_arp(port, queue,
                rte_pktmbuf_mtod_offset(mbuf, struct rte_arp_hdr*, dpdk::ETHER_HDR_LEN));
            rte_pktmbuf_free(mbuf);
            return;
        case dpdk::rx_kind::udp:
            _process_udp(port, mbuf, v.key, deliveries);
            return;
        case dpdk::rx_kind::drop:
            break;
    }
    switch (v.reason) {
        case dpdk::rx_drop::bad_cksum:
            IXO_LOG_WARNING(IO_SERVICE_LOG, "RX packet has bad IP cksum");
            bump(_counters.drop_bad_cksum);
            break;
        case dpdk::rx_drop::missing_cksum:
            IXO_LOG_WARNING(IO_SERVICE_LOG, "RX packet missing IP cksum");
            bump(_counters.drop_missing_cksum);
            break;
        case dpdk::rx_drop::truncated:
            IXO_LOG_DEBUG(IO_SERVICE_LOG, "Dropping packet: runt or truncated headers");
            bump(_counters.drop_truncated);
            break;
        case dpdk::rx_drop::ip_opts_frag:
            IXO_LOG_DEBUG(IO_SERVICE_LOG, "Dropping packet: IPv4 options or fragment");
            bump(_counters.drop_ip_opts_frag);
            break;
        case dpdk::rx_drop::bad_udp_len:
            IXO_LOG_DEBUG(IO_SERVICE_LOG, "Dropping packet: bad UDP length");
            bump(_counters.drop_bad_udp_len);
            break;
        case dpdk::rx_drop::bad_ip_version:
            IXO_LOG_DEBUG(IO_SERVICE_LOG, "Dropping packet: IPv4 version not 4");
            bump(_counters.drop_bad_ip_version);
            break;
        case dpdk::rx_drop::bad_ip_len:
            IXO_LOG_DEBUG(IO_SERVICE_LOG, "Dropping packet: bad IPv4 total length");
            bump(_counters.drop_bad_ip_len);
            break;
        case dpdk::rx_drop::bad_l4_cksum:
            IXO_LOG_DEBUG(IO_SERVICE_LOG, "Dropping packet: bad UDP checksum");
            bump(_counters.drop_bad_l4_cksum);
            break;
        case dpdk::rx_drop::multi_seg:
            // Headers and payload are read from the first segment only.
            IXO_LOG_DEBUG(IO_SERVICE_LOG, "Dropping packet: multi-segment frame");
            bump(_counters.drop_multi_seg);
            break;
        case dpdk::rx_drop::not_ip:
            bump(_counters.drop_not_ip);
            break;
        case dpdk::rx_drop::not_for_us:
            bump(_counters.drop_not_for_us);
            break;
        case dpdk::rx_drop::foreign_mac:
            bump(_counters.drop_foreign_mac);
            break;
        case dpdk::rx_drop::not_udp:
            bump(_counters.drop_not_udp);
            break;
        case dpdk::rx_drop::none:
            break;
    }
    rte_pktmbuf_free(mbuf);
}

int dpdk_io_service::_process_udp(dpdk::dpdk_port* /*port*/,
    struct rte_mbuf* mbuf,
    const flow_key& key,
    dpdk::rx_deliveries& deliveries)
{
    void* data = nullptr;
    if (rte_hash_lookup_data(_rx_table, &key, &data) < 0) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No link entry in rx table");
        bump(_counters.drop_no_flow);
        rte_pktmbuf_free(mbuf);
        return -ENOENT;
    }
    auto* xport_list = static_cast<flow_client_list*>(data);
    if (xport_list->empty()) {
        IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No xports for link");
        bump(_counters.drop_no_clients);
        rte_pktmbuf_free(mbuf);
        return -ENOENT;
    }
    udp_dpdk_link* link = xport_list->front()->link;
    link->enqueue_recv_mbuf(mbuf);
    frame_buff::uptr buff = link->get_recv_buff(0);
    if (!buff) {
        // The link keeps nothing else in its receive list; this cannot be.
        IXO_LOG_ERROR(IO_SERVICE_LOG, "Dropping packet: link returned no frame");
        bump(_counters.drop_no_receiver);
        return -ENOENT;
    }
    for (dpdk_io_if* dpdk_io : *xport_list) {
        if (!dpdk_io->recv_cb(buff, link, link))
            continue;
        if (!buff) {
            bump(_counters.rx_delivered);
            return 0;
        }
        // Accepted for delivery: into the client's incoming ring (received
        // frames for a receive client, its free-buffer ring for a send
        // client) with the burst's other frames for it. A receive client's
        // rings hold no more frames than it asked for; one frame beyond
        // that could not be given back through them (the ring itself may
        // have room for more, its size is a power of two). A send client's
        // set grows by the frame until it sends it (the transmit step
        // shrinks it back), so only a full ring refuses.
        dpdk::client_state* client           = dpdk_io->io_client;
        dpdk::rx_deliveries::client_frames& d = deliveries.of(dpdk_io);
        // Frames the client has released but the worker not yet taken back
        // are no longer its: take them back before calling it full.
        if (dpdk_io->is_recv && client->num_frames_in_use + d.count >= client->num_frames)
            _take_back_released(static_cast<dpdk::recv_client_state*>(client));
        if (dpdk_io->is_recv && client->num_frames_in_use + d.count >= client->num_frames) {
            link->release_recv_buff(std::move(buff));
            IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No space in recv queue");
            bump(_counters.drop_recv_ring_full);
            return 0;
        }
        d.frames[d.count++] = buff.release();
        return 0;
    }
    IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No receiver xport found");
    bump(_counters.drop_no_receiver);
    link->release_recv_buff(std::move(buff));
    return -ENOENT;
}

void dpdk_io_service::_deliver(dpdk::rx_deliveries& deliveries)
{
    for (unsigned c = 0; c < deliveries.size; ++c) {
        dpdk::rx_deliveries::client_frames& d = deliveries.clients[c];
        dpdk::client_state* client           = d.io_if->io_client;
        const unsigned queued =
            rte_ring_enqueue_burst(client->rings.to_client(), d.frames, d.count, nullptr);
        for (unsigned i = queued; i < d.count; ++i) {
            d.io_if->link->release_recv_buff(frame_buff::uptr(static_cast<frame_buff*>(d.frames[i])));
            IXO_LOG_WARNING(IO_SERVICE_LOG, "Dropping packet: No space in recv queue");
            bump(_counters.drop_recv_ring_full);
        }
        if (queued == 0)
            continue;
        client->num_frames_in_use += queued;
        bump(_counters.rx_delivered, queued);
        _wake_client(d.io_if);
    }
}

int dpdk_io_service::_rx_release(dpdk::port_clients& pc)
{
    int total = 0;
    // The flow-control callbacks' frees go back to the pools in bulk.
    dpdk::mbuf_free_batch freed;
    const dpdk::worker_scope<dpdk::mbuf_free_batch> bulk_free(&freed);
    for (dpdk::recv_client_state* client : pc.recv_clients)
        total += static_cast<int>(_take_back_released(client));
    return total;
}

unsigned dpdk_io_service::_take_back_released(dpdk::recv_client_state* client)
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
    for (unsigned i = 0; i < got; ++i)
        client->fc_cb(frame_buff::uptr(static_cast<frame_buff*>(frames[i])), link, link);
    client->num_frames_in_use -= got;
    bump(_counters.rx_released, got);
    return n;
}

}} // namespace ixo::transport
