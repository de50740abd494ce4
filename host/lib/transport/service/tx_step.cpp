// The worker's transmit step: the filled frames of each send client go to
// the port's stage, each replaced by a fresh buffer in its free-buffer ring.
#include "transport/service/tx_step.hpp"
#include "transport/service/client_state.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/service/io_service_detail.hpp"
#include "transport/wire/wire.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/log.hpp>
#include <rte_prefetch.h>
#include <algorithm>

namespace ixo { namespace transport { namespace dpdk {

namespace {
constexpr unsigned BURST_SIZE = dpdk_io_service::BURST_SIZE;
} // namespace

int tx_step::_tx_burst(port_clients& pc)
{
    int total = 0;
    // The send callbacks' frames go out through the port's stage.
    tx_stage& stage = *pc.stage;
    // A stalled port takes nothing: the clients' frames wait in their send
    // rings, so that their users get no buffer (back-pressure) rather than
    // buffers whose frames would only be dropped. The stage's own frames,
    // offered again at the end of the pass, end the stall.
    if (stage.stalled()) {
        _wake_held_senders(pc);
        return 0;
    }
    const size_t clients = pc.send_clients.size();
    // Clients in connection order, from where the last pass stopped: once
    // the stage is full and the port takes nothing, the clients after it
    // would only count their rings and flush again for nothing, and the
    // first clients would have every frame the port takes.
    const size_t start  = pc.next_send_client < clients ? pc.next_send_client : 0;
    pc.next_send_client = 0;
    // Clients given fresh buffers, woken together behind one fence.
    dpdk_io_if* refilled[BURST_SIZE];
    unsigned num_refilled = 0;
    for (size_t k = 0; k < clients; ++k) {
        const size_t index        = start + k < clients ? start + k : start + k - clients;
        send_client_state* client = pc.send_clients[index];
        struct rte_ring* ring     = client->rings.to_worker();
        // An idle client (nothing filled, its set whole) costs one look at
        // its ring's two positions: many attached, idle clients would
        // otherwise tax every pass of the busy ones.
        const unsigned filled = rte_ring_count(ring);
        if (filled == 0 && client->num_frames_in_use >= client->num_frames)
            continue;
        unsigned n = std::min<unsigned>(filled, BURST_SIZE);
        // A stage without room for the batch goes out first; frames the port
        // has not taken yet hold the client's back in its ring.
        if (stage.room() < n)
            stage.flush();
        // That flush may have found the port stalled: nothing more for it.
        if (n != 0 && (stage.room() == 0 || stage.stalled())) {
            pc.next_send_client = index; // served first next pass
            break;
        }
        n = std::min(n, stage.room());
        total += static_cast<int>(n);
        bool wake = n != 0 && (client->fc_cb ? _send_each(client, n, stage) : _send_batch(client, n, stage));
        // A sender waiting without limit is woken once at most half its set
        // still queues here, not for each burst: on a slow port the wake-up
        // (a system call, 15-40 us of the worker on a VM) costs several
        // frames, and the half left outlasts the sender's wake-up on a fast
        // one. Without flow control the next passes go on taking from the
        // queue, so the wake-up comes. One waiting against a deadline is
        // woken by its first buffer: it would time out with buffers free.
        if (wake && !client->fc_cb && !client->waiter.wants_first_frame()
            && rte_ring_count(ring) > std::max<size_t>(client->num_frames / 2, BURST_SIZE))
            wake = false;
        if (_top_up_send_buffers(client))
            wake = true;
        if (wake) {
            refilled[num_refilled++] = &client->io_if;
            if (num_refilled == BURST_SIZE) {
                _wakeups.wake(refilled, num_refilled);
                num_refilled = 0;
            }
        }
    }
    if (num_refilled != 0)
        _wakeups.wake(refilled, num_refilled);
    return total;
}

void tx_step::_wake_held_senders(port_clients& pc)
{
    // A wake-up held back for a sender that waits without limit would wait
    // for the port: its free buffers are its own to fill meanwhile.
    for (send_client_state* client : pc.send_clients) {
        if (client->waiter.armed() && rte_ring_count(client->rings.to_client()) != 0)
            _wakeups.wake(&client->io_if);
    }
}

bool tx_step::_send_each(send_client_state* client, unsigned n, tx_stage& stage)
{
    // The flow-control callback is asked before each frame: it may count
    // credit, and a refusal leaves the rest in the ring.
    udp_dpdk_link* link   = client->io_if.link;
    struct rte_ring* ring = client->rings.to_worker();
    bool wake             = false;
    for (unsigned i = 0; i < n; ++i) {
        if (!client->fc_cb(link->get_send_frame_size()))
            break;
        void* frame = nullptr;
        if (rte_ring_dequeue(ring, &frame) != 0) {
            IXO_LOG_ERROR(IO_SERVICE_LOG, "TX Q Count doesn't match actual");
            break;
        }
        frame_buff::uptr buff(static_cast<frame_buff*>(frame));
        if (client->sends_through_link)
            link->stage_send_buff(std::move(buff), stage);
        else
            client->send_cb(std::move(buff), link);
        bump(_counters.tx_frames);
        if (_replace_sent(client, 1))
            wake = true;
    }
    return wake;
}

bool tx_step::_send_batch(send_client_state* client, unsigned n, tx_stage& stage)
{
    udp_dpdk_link* link = client->io_if.link;
    void* frames[BURST_SIZE];
    const unsigned got = rte_ring_dequeue_burst(client->rings.to_worker(), frames, n, nullptr);
    if (got != n)
        IXO_LOG_ERROR(IO_SERVICE_LOG, "TX Q Count doesn't match actual");
    // The user wrote these records on its own CPU: start fetching them all
    // before the first is read, and the line the headers go into for
    // writing. Transmit buffers have no private area: the record heads the
    // buffer, the packet starts TX_DATA_OFF after it.
    for (unsigned i = 0; i < got; ++i) {
        rte_prefetch0(frames[i]);
        rte_prefetch0(mbuf_of_frame(frames[i]));
        __builtin_prefetch(static_cast<char*>(frames[i]) + TX_DATA_OFF, 1);
    }
    unsigned i = 0;
    try {
        // The short form's callback would only hand each frame to the link:
        // the link stages it here, without the call through the callback.
        if (client->sends_through_link) {
            for (; i < got; ++i)
                link->stage_send_buff(frame_buff::uptr(static_cast<frame_buff*>(frames[i])), stage);
        } else {
            for (; i < got; ++i)
                client->send_cb(frame_buff::uptr(static_cast<frame_buff*>(frames[i])), link);
        }
    } catch (...) {
        // The worker ends on this; the frames not yet offered go back to the
        // pool rather than nowhere.
        for (++i; i < got; ++i)
            rte_pktmbuf_free(mbuf_of_frame(frames[i]));
        throw;
    }
    bump(_counters.tx_frames, got);
    return got != 0 && _replace_sent(client, got);
}

bool tx_step::_replace_sent(send_client_state* client, unsigned sent)
{
    // The sent frames left the client's custody; fresh ones replace them,
    // except for those by which received frames it was given made its set
    // larger than it asked for.
    const size_t in_use = client->num_frames_in_use;
    const unsigned excess =
        in_use > client->num_frames ? unsigned(std::min<size_t>(in_use - client->num_frames, sent)) : 0;
    client->num_frames_in_use -= excess;
    const unsigned want = sent - excess;
    if (want == 0)
        return false;
    udp_dpdk_link* link = client->io_if.link;
    void* fresh[BURST_SIZE];
    if (want > BURST_SIZE || !link->alloc_send_frames(fresh, want)) {
        // Too few buffers for all of them: one by one, so that each one
        // missing is logged and shrinks the set.
        bool wake = false;
        for (unsigned i = 0; i < want; ++i) {
            switch (push_free_buffer(client)) {
                case push_result::pushed: wake = true; break;
                case push_result::pool_empty:
                    IXO_LOG_ERROR(IO_SERVICE_LOG, TX_POOL_EMPTY_TEXT);
                    bump(_counters.tx_pool_empty);
                    --client->num_frames_in_use;
                    break;
                case push_result::ring_full:
                    bump(_counters.tx_buffer_ring_full);
                    --client->num_frames_in_use;
                    break;
            }
        }
        return wake;
    }
    const unsigned queued = rte_ring_enqueue_burst(client->rings.to_client(), fresh, want, nullptr);
    for (unsigned i = queued; i < want; ++i) {
        rte_pktmbuf_free(mbuf_of_frame(fresh[i]));
        bump(_counters.tx_buffer_ring_full);
        --client->num_frames_in_use;
    }
    return queued != 0;
}

bool tx_step::_top_up_send_buffers(send_client_state* client)
{
    // A working set that shrank while the transmit pool was empty grows back
    // as buffers return to it; otherwise a client that lost all its buffers
    // would wait for one for ever. Silent: the shortage was logged when the
    // set shrank, and an empty pool would log here on every pass.
    bool added = false;
    for (unsigned i = 0; i < BURST_SIZE && client->num_frames_in_use < client->num_frames; ++i) {
        if (push_free_buffer(client) != push_result::pushed)
            break;
        ++client->num_frames_in_use;
        added = true;
    }
    return added;
}

tx_step::push_result tx_step::push_free_buffer(send_client_state* client)
{
    udp_dpdk_link* link    = client->io_if.link;
    frame_buff::uptr fresh = link->get_send_buff(0);
    if (!fresh)
        return push_result::pool_empty;
    if (rte_ring_enqueue(client->rings.to_client(), fresh.get()) != 0) {
        rte_pktmbuf_free(mbuf_of_frame(fresh.release())); // empty: nothing to send
        return push_result::ring_full;
    }
    fresh.release();
    return push_result::pushed;
}

}}} // namespace ixo::transport::dpdk
