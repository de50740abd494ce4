// The worker's handlers of the service queue's requests: flows and client
// connections.
#include "transport/service/request_handlers.hpp"
#include "transport/service/arp_step.hpp"
#include "transport/service/client_state.hpp"
#include "transport/service/client_wakeups.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/service/flow_table.hpp"
#include "transport/service/io_service_detail.hpp"
#include "transport/service/tx_step.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/assert.hpp>
#include <ixo/log.hpp>
#include <rte_ring.h>
#include <algorithm>

namespace ixo { namespace transport { namespace dpdk {

namespace {

template <typename T>
void remove_from(std::vector<T*>& v, T* item)
{
    v.erase(std::remove(v.begin(), v.end(), item), v.end());
}

} // namespace

int request_handlers::_service_flow_open(wait_req* req)
{
    auto* args = static_cast<flow_args*>(req->data);
    if (!args->is_recv) {
        // The ARP entry of the link's remote host stays while it is attached.
        _arp.pin_remote(args->link, true);
        complete_request(_queue, req);
        return 0;
    }
    const int ret = _rx_table.open(flow_key_of(args->link));
    if (ret == -EADDRINUSE)
        IXO_LOG_ERROR(IO_SERVICE_LOG, "Cannot add to RX table");
    else if (ret == -ENOSPC)
        IXO_LOG_ERROR(IO_SERVICE_LOG, "Could not add new RX list to table");
    req->result = ret; // a full table or another link's flow: the attach raises
    complete_request(_queue, req);
    return ret;
}

int request_handlers::_service_flow_close(wait_req* req)
{
    auto* args = static_cast<flow_args*>(req->data);
    if (!args->is_recv) {
        _arp.pin_remote(args->link, false);
        complete_request(_queue, req);
        return 0;
    }
    const flow_key key           = flow_key_of(args->link);
    flow_client_list* xport_list = _rx_table.find(key);
    if (xport_list == nullptr) {
        complete_request(_queue, req);
        return 0;
    }
    // Clients still on the flow would be left pointing at a closed flow: the
    // detach is refused and everything stays as it was.
    if (!xport_list->empty()) {
        args->clients = xport_list->size();
        req->result   = -EBUSY;
        complete_request(_queue, req);
        return -EBUSY;
    }
    _rx_table.close(key);
    complete_request(_queue, req);
    return 0;
}

int request_handlers::_service_xport_connect(wait_req* req)
{
    auto* dpdk_io = static_cast<dpdk_io_if*>(req->data);
    IXO_ASSERT_THROW(dpdk_io);
    udp_dpdk_link* link = dpdk_io->link;
    port_clients* pc    = find_port(_ports, link->get_port()->id());
    IXO_ASSERT_THROW(pc != nullptr);
    flow_client_list* clients = nullptr;
    if (dpdk_io->recv_cb) {
        clients = _rx_table.find(flow_key_of(link));
        if (clients == nullptr) {
            req->result = -ENOENT;
            IXO_LOG_ERROR(IO_SERVICE_LOG, "Cannot add xport to RX table");
            complete_request(_queue, req);
            return -ENOENT;
        }
    }
    // A further link of a client for several links: its flow's entry is all
    // it has; the client's rings and count are its own entry's.
    if (dpdk_io != &dpdk_io->io_client->io_if) {
        if (clients != nullptr)
            clients->push_back(dpdk_io);
        complete_request(_queue, req);
        return 0;
    }
    auto* sender = dpdk_io->is_recv ? nullptr : static_cast<send_client_state*>(dpdk_io->io_client);
    if (sender != nullptr) {
        // The whole working set or nothing: a client made with fewer
        // buffers than it asked for would wait for the rest for ever.
        for (size_t i = 0; i < sender->num_frames; ++i) {
            if (_tx.push_free_buffer(sender) != tx_step::push_result::pushed)
                break;
            ++sender->num_frames_in_use;
        }
        if (sender->num_frames_in_use < sender->num_frames) {
            IXO_LOG_ERROR(IO_SERVICE_LOG, TX_POOL_EMPTY_TEXT);
            sender->buffers_at_connect = sender->num_frames_in_use;
            sender->rings.free_frames();
            sender->num_frames_in_use -= sender->num_frames_in_use;
            bump(_counters.tx_pool_empty);
            req->result = -ENOMEM;
            complete_request(_queue, req);
            return -ENOMEM;
        }
    }
    if (clients != nullptr)
        clients->push_back(dpdk_io);
    if (dpdk_io->is_recv)
        pc->recv_clients.push_back(static_cast<recv_client_state*>(dpdk_io->io_client));
    else
        pc->send_clients.push_back(sender);
    complete_request(_queue, req);
    return 0;
}

int request_handlers::_service_xport_disconnect(wait_req* req)
{
    auto* dpdk_io = static_cast<dpdk_io_if*>(req->data);
    IXO_ASSERT_THROW(dpdk_io);
    udp_dpdk_link* link = dpdk_io->link;
    port_clients* pc    = find_port(_ports, link->get_port()->id());
    IXO_ASSERT_THROW(pc != nullptr);
    int ret = 0;
    if (dpdk_io->recv_cb) {
        flow_client_list* clients = _rx_table.find(flow_key_of(link));
        if (clients == nullptr) {
            req->result = -EINVAL;
            ret         = -EINVAL;
            IXO_LOG_ERROR(IO_SERVICE_LOG, "Cannot remove xport from RX table");
        } else {
            clients->remove(dpdk_io);
        }
    }
    if (dpdk_io != &dpdk_io->io_client->io_if) {
        complete_request(_queue, req);
        return ret;
    }
    void* frame               = nullptr;
    const client_rings& rings = dpdk_io->io_client->rings;
    if (dpdk_io->is_recv) {
        remove_from(pc->recv_clients, static_cast<recv_client_state*>(dpdk_io->io_client));
        while (rte_ring_dequeue(rings.to_client(), &frame) == 0)
            link->free_recv_buff(frame_buff::uptr(static_cast<frame_buff*>(frame)), pc->stage->freed());
        while (rte_ring_dequeue(rings.to_worker(), &frame) == 0)
            link->free_recv_buff(frame_buff::uptr(static_cast<frame_buff*>(frame)), pc->stage->freed());
    } else {
        remove_from(pc->send_clients, static_cast<send_client_state*>(dpdk_io->io_client));
        // Filled frames are sent, fresh ones (packet size 0) only freed.
        while (rte_ring_dequeue(rings.to_worker(), &frame) == 0) {
            frame_buff::uptr buff(static_cast<frame_buff*>(frame));
            if (buff->packet_size() > 0)
                bump(_counters.tx_frames);
            link->stage_send_buff(std::move(buff), *pc->stage);
        }
        while (rte_ring_dequeue(rings.to_client(), &frame) == 0)
            link->stage_send_buff(frame_buff::uptr(static_cast<frame_buff*>(frame)), *pc->stage);
    }
    _wakeups.forget(dpdk_io);
    complete_request(_queue, req);
    return ret;
}

}}} // namespace ixo::transport::dpdk
