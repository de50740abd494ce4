#include "transport/wire/tx_stage.hpp"
#include "transport/bringup/kernel_iface.hpp"
#include "transport/common/log_component.hpp"
#include "transport/wire/wire.hpp"
#include <ixo/log.hpp>
#include <rte_cycles.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <cstring>

namespace ixo { namespace transport { namespace dpdk {

namespace {

uint64_t stall_limit_tsc()
{
    return rte_get_tsc_hz() / 1000000 * tx_stage::STALL_LIMIT_US;
}

// What the kernel interface of a kernel-backed port, whose driver reports
// its link always up, says of the link (an atomic load), or null.
const char* kernel_link_text(uint16_t port_id)
{
    switch (published_iface_state(port_id)) {
        case iface_state::gone: return "down: its kernel interface is gone";
        case iface_state::down: return "down: its kernel interface is down";
        case iface_state::up:
        case iface_state::none: break;
    }
    return nullptr;
}

const char* link_state_text(uint16_t port_id)
{
    struct rte_eth_link link;
    if (rte_eth_link_get_nowait(port_id, &link) != 0)
        return "unknown";
    return link.link_status == RTE_ETH_LINK_UP ? "up" : "down";
}

} // namespace

// Read by every thread that releases a frame on a link: no lock behind it.
static_assert(std::atomic<std::thread::id>::is_always_lock_free, "the stage's owner is one atomic word");

tx_stage::tx_stage(uint16_t port_id, uint16_t queue, bool sw_ip_cksum)
    : _port_id(port_id)
    , _queue(queue)
    , _sw_ip_cksum(sw_ip_cksum)
    , _stall_limit_tsc(stall_limit_tsc())
{}

bool tx_stage::bind(io_counters_live& counters, mbuf_free_batch& freed)
{
    std::thread::id none;
    if (!_owner.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_acq_rel))
        return false;
    // Read by the owner only, which is this thread.
    _counters = &counters;
    _freed    = &freed;
    return true;
}

void tx_stage::unbind()
{
    // The worker's last use of the queue comes before a direct send that
    // sees the stage unbound.
    _owner.store(std::thread::id(), std::memory_order_release);
}

tx_stage::~tx_stage()
{
    if (_count != 0)
        rte_pktmbuf_free_bulk(_frames, _count);
}

void tx_stage::add(struct rte_mbuf* mbuf, link_send_counts* owner)
{
    if (_count == CAPACITY) {
        flush();
        // Full and the port took nothing: wait for it, bounded by the limit.
        while (_count == CAPACITY && !_stalled)
            flush();
        if (_count == CAPACITY)
            _drop_staged();
    }
    if (mbuf->packet_type == SENT_ARP_PTYPE)
        ++_arp_staged;
    _owners[_count]   = owner;
    _frames[_count++] = mbuf;
}

void tx_stage::_prepare()
{
    // A port without the offload gets its IPv4 header checksums here, once
    // per frame, before the driver sees them.
    if (_sw_ip_cksum && _prepared < _count)
        write_ipv4_cksums(&_frames[_prepared], _count - _prepared);
    while (_prepared < _count) {
        _prepared += rte_eth_tx_prepare(_port_id, _queue, &_frames[_prepared], _count - _prepared);
        if (_prepared == _count)
            return;
        // The driver refused the frame at _prepared: it cannot be sent.
        rte_pktmbuf_free(_frames[_prepared]);
        if (link_send_counts* owner = _owners[_prepared])
            link_send_counts::bump(owner->dropped_prepare, 1);
        const unsigned after = _count - _prepared - 1;
        std::memmove(&_frames[_prepared], &_frames[_prepared + 1], after * sizeof(_frames[0]));
        std::memmove(&_owners[_prepared], &_owners[_prepared + 1], after * sizeof(_owners[0]));
        --_count;
        io_counters_live::bump(_counters->tx_prepare_failed);
        IXO_LOG_ERROR(IO_SERVICE_LOG,
            "Failed to prepare TX buffer for send: port " << _port_id << ", " << rte_strerror(rte_errno));
    }
}

void tx_stage::_shift(unsigned n)
{
    std::memmove(&_frames[0], &_frames[n], (_count - n) * sizeof(_frames[0]));
    std::memmove(&_owners[0], &_owners[n], (_count - n) * sizeof(_owners[0]));
    _count -= n;
    _prepared = _prepared > n ? _prepared - n : 0;
}

unsigned tx_stage::flush()
{
    if (_count == 0)
        return 0;
    _prepare();
    const unsigned sent = _count == 0 ? 0 : rte_eth_tx_burst(_port_id, _queue, _frames, _count);
    if (sent != 0) {
        _count_sent(sent);
        if (_arp_staged != 0)
            _count_sent_arp(sent);
        _shift(sent);
        _stalled = false;
    }
    if (_count == 0) {
        _waiting_since = 0;
        _arp_staged    = 0;
        return sent;
    }
    const uint64_t now = rte_get_tsc_cycles();
    if (sent != 0 || _waiting_since == 0) {
        _waiting_since = now;
    } else if (_stalled || now - _waiting_since >= _stall_limit_tsc) {
        if (!_stalled) {
            _stalled   = true;
            _link_text = link_state_text(_port_id); // once per stall: a system call on some drivers
        }
        // The newest stay, offered again each flush: the port's ring moves
        // on (af_packet's only when tx_burst is called), and the first frame
        // it takes ends the stall.
        if (_count > STALLED_HOLD)
            _drop_oldest(_count - STALLED_HOLD);
    }
    return sent;
}

void tx_stage::drain()
{
    while (_count != 0 && !_stalled)
        flush();
    _drop_staged();
}

void tx_stage::_drop_oldest(unsigned n)
{
    if (n == 0)
        return;
    // ARP frames among them are no longer waiting.
    for (unsigned i = 0; i < n && _arp_staged != 0; ++i) {
        if (_frames[i]->packet_type == SENT_ARP_PTYPE)
            --_arp_staged;
    }
    for (unsigned i = 0; i < n; ++i) {
        if (link_send_counts* owner = _owners[i])
            link_send_counts::bump(owner->dropped_stalled, 1);
    }
    rte_pktmbuf_free_bulk(_frames, n);
    if (n == _count) {
        _count         = 0;
        _prepared      = 0;
        _waiting_since = 0;
        _arp_staged    = 0;
    } else {
        _shift(n);
    }
    io_counters_live::bump(_counters->tx_dropped_stalled, n);
    // The logger holds back all but a few of these per second. A kernel
    // interface's state may be seen only after the stall began.
    const char* kernel_text = kernel_link_text(_port_id);
    IXO_LOG_WARNING(IO_SERVICE_LOG,
        "Dropping " << n << " send frames: port " << _port_id << " took no frame for " << STALL_LIMIT_US
                    << " us (link " << (kernel_text ? kernel_text : _link_text) << ")");
}

void tx_stage::_count_sent(unsigned n)
{
    // Frames of one link come in runs: one count per run.
    link_send_counts* run = _owners[0];
    unsigned len          = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (_owners[i] != run) {
            if (run != nullptr)
                link_send_counts::bump(run->sent, len);
            run = _owners[i];
            len = 0;
        }
        ++len;
    }
    if (run != nullptr)
        link_send_counts::bump(run->sent, len);
}

void tx_stage::_count_sent_arp(unsigned sent)
{
    for (unsigned i = 0; i < sent && _arp_staged != 0; ++i) {
        switch (sent_arp_opcode(_frames[i])) {
            case RTE_ARP_OP_REPLY:
                io_counters_live::bump(_counters->arp_replies);
                --_arp_staged;
                break;
            case RTE_ARP_OP_REQUEST:
                io_counters_live::bump(_counters->arp_requests);
                --_arp_staged;
                break;
            default: break;
        }
    }
}

bool send_bounded(uint16_t port_id, uint16_t queue, struct rte_mbuf* mbuf, bool sw_ip_cksum)
{
    if (sw_ip_cksum)
        write_ipv4_cksums(&mbuf, 1);
    const uint64_t deadline = rte_get_tsc_cycles() + stall_limit_tsc();
    do {
        if (rte_eth_tx_burst(port_id, queue, &mbuf, 1) == 1)
            return true;
        rte_pause();
    } while (rte_get_tsc_cycles() < deadline);
    rte_pktmbuf_free(mbuf);
    return false;
}

}}} // namespace ixo::transport::dpdk
