// What the worker serves in the pass it runs now, for the code its callbacks
// call: a link released a frame on the worker finds the transmit stage of
// its own port here by id (whichever port's step the worker is in), and a
// frame it frees joins the pass's bulk free. One scope per pass, set by the
// pass itself and by nothing else.
#pragma once

#include "transport/wire/mbuf_free_batch.hpp"
#include "transport/service/tx_stage.hpp"
#include <rte_mbuf.h>
#include <cstdint>

namespace ixo { namespace transport { namespace dpdk {

class worker_scope
{
public:
    // The stages of the worker's ports (one per port, queue 0); not owned.
    worker_scope(tx_stage* const* stages, unsigned count) : _stages(stages), _count(count) { slot() = this; }
    // Gives the pass's freed buffers back to their pools.
    ~worker_scope() { slot() = nullptr; }
    worker_scope(const worker_scope&)            = delete;
    worker_scope& operator=(const worker_scope&) = delete;

    // The scope of the pass this thread runs now, or null (outside a pass,
    // or a thread that is no worker).
    static worker_scope* current() { return slot(); }

    // The stage of port_id's queue in this pass, or null when the worker
    // does not serve that port.
    tx_stage* stage_of(uint16_t port_id, uint16_t queue) const
    {
        for (unsigned i = 0; i < _count; ++i) {
            if (_stages[i]->port_id() == port_id && _stages[i]->queue() == queue)
                return _stages[i];
        }
        return nullptr;
    }

    void free(struct rte_mbuf* mbuf) { _freed.add(mbuf); }

    // Whether this thread runs a worker (between its start and its end),
    // for the check that every frame released there reaches a stage.
    static void set_worker_thread(bool on) { worker_thread() = on; }
    static bool on_worker_thread() { return worker_thread(); }

private:
    static worker_scope*& slot()
    {
        thread_local worker_scope* scope = nullptr;
        return scope;
    }
    static bool& worker_thread()
    {
        thread_local bool on = false;
        return on;
    }

    tx_stage* const* _stages;
    unsigned _count;
    mbuf_free_batch _freed; // flushed when the scope ends, after the pass
};

}}} // namespace ixo::transport::dpdk
