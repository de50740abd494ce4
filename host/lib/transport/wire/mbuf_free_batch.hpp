// Packet buffers freed on the worker, collected and given back to their
// pools in bulk (rte_pktmbuf_free_bulk) rather than one call per frame.
#pragma once

#include <rte_mbuf.h>

namespace ixo { namespace transport { namespace dpdk {

class mbuf_free_batch
{
public:
    // Buffers held before they go back: two bursts of released frames.
    static constexpr unsigned CAPACITY = 32;

    mbuf_free_batch() = default;
    ~mbuf_free_batch() { flush(); }
    mbuf_free_batch(const mbuf_free_batch&)            = delete;
    mbuf_free_batch& operator=(const mbuf_free_batch&) = delete;

    void add(struct rte_mbuf* mbuf)
    {
        if (_count == CAPACITY)
            flush();
        _mbufs[_count++] = mbuf;
    }

    void flush()
    {
        if (_count != 0)
            rte_pktmbuf_free_bulk(_mbufs, _count);
        _count = 0;
    }

private:
    unsigned _count = 0;
    struct rte_mbuf* _mbufs[CAPACITY];
};

}}} // namespace ixo::transport::dpdk
