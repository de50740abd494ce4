#include "transport/ixo-dpdk/tx_stage.hpp"
#include <ixo/log.hpp>
#include <rte_cycles.h>
#include <rte_ethdev.h>

namespace ixo { namespace transport { namespace dpdk {

namespace {

thread_local tx_stage* current_stage = nullptr;

uint64_t stall_limit_tsc()
{
    // Dividing first gives whole cycles per microsecond: at 2.5 GHz, 2500 * 1000 = 2500000 cycles.
    // The frequency is determined by rte_eal_init, which must have run before.
    return rte_get_tsc_hz() / 1000000 * tx_stage::STALL_LIMIT_US;
}

// Retries until the port takes the frame or the TSC passes deadline.
bool retry_until(uint16_t port_id, uint16_t queue, struct rte_mbuf* mbuf, uint64_t deadline)
{
    do {
        if (rte_eth_tx_burst(port_id, queue, &mbuf, 1) == 1)
            return true;
        rte_pause();
    } while (rte_get_tsc_cycles() < deadline);
    return false;
}

const char* link_state_text(uint16_t port_id)
{
    struct rte_eth_link link;
    if (rte_eth_link_get_nowait(port_id, &link) != 0)
        return "unknown";
    return link.link_status == RTE_ETH_LINK_UP ? "up" : "down";
}

} // namespace

tx_stage::tx_stage(uint16_t port_id, uint16_t queue, io_counters_live& counters)
    : _port_id(port_id), _queue(queue), _counters(counters), _stall_limit_tsc(stall_limit_tsc())
{
}

bool tx_stage::send(struct rte_mbuf* mbuf)
{
    if (rte_eth_tx_burst(_port_id, _queue, &mbuf, 1) == 1) {
        _stalled = false;
        return true;
    }
    // A port that refused for the whole limit is not waited for again until
    // it takes a frame.
    if (!_stalled && retry_until(_port_id, _queue, mbuf, rte_get_tsc_cycles() + _stall_limit_tsc))
        return true;
    if (!_stalled) {
        _stalled   = true;
        _link_text = link_state_text(_port_id); // once per stall: a system call on some drivers
    }
    _drop(mbuf);
    return false;
}

void tx_stage::_drop(struct rte_mbuf* mbuf)
{
    rte_pktmbuf_free(mbuf);
    io_counters_live::bump(_counters.tx_dropped_stalled);
    // The logger holds back all but a few of these per second.
    IXO_LOG_WARNING("DPDK::IO_SERVICE", "Dropping send frame: port "
                                            << _port_id << " took no frame for "
                                            << STALL_LIMIT_US << " us (link "
                                            << _link_text << ")");
}

tx_stage* tx_stage::current()
{
    return current_stage;
}

tx_stage::scope::scope(tx_stage* stage) : _previous(current_stage)
{
    current_stage = stage;
}

tx_stage::scope::~scope()
{
    current_stage = _previous;
}

bool send_bounded(uint16_t port_id, uint16_t queue, struct rte_mbuf* mbuf)
{
    if (retry_until(port_id, queue, mbuf, rte_get_tsc_cycles() + stall_limit_tsc()))
        return true;
    rte_pktmbuf_free(mbuf);
    return false;
}

}}} // namespace ixo::transport::dpdk
