// The worker's wake-ups of clients given frames, and the retry list of
// those whose request's mutex was busy.
#include "transport/service/client_wakeups.hpp"
#include "transport/service/client_state.hpp"
#include "transport/common/intrusive_ring.hpp"
#include <atomic>

namespace ixo { namespace transport { namespace dpdk {

void client_wakeups::retry()
{
    dpdk_io_if* const last = _retry_head->prev;
    dpdk_io_if* cur        = _retry_head;
    for (;;) {
        dpdk_io_if* const next = cur->next;
        const bool at_last     = cur == last;
        wake(cur);
        if (at_last)
            break;
        cur = next;
    }
}

void client_wakeups::wake(dpdk_io_if* const* clients, unsigned n)
{
    // Frames were put into the clients' rings before this fence; a client
    // that arms after it looks at its ring again and finds them, one that
    // armed before it is seen armed here. One fence covers every ring of
    // the step.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (unsigned i = 0; i < n; ++i)
        _wake_if_armed(clients[i]);
}

void client_wakeups::_wake_if_armed(dpdk_io_if* client)
{
    if (!client->io_client->waiter.armed()) {
        if (client->next != nullptr)
            intrusive_ring<dpdk_io_if>::remove(_retry_head, client);
        return;
    }
    if (!client->io_client->waiter.wake()) {
        if (client->next == nullptr)
            intrusive_ring<dpdk_io_if>::push_back(_retry_head, client);
        return;
    }
    if (client->next != nullptr)
        intrusive_ring<dpdk_io_if>::remove(_retry_head, client);
}

void client_wakeups::forget(dpdk_io_if* client)
{
    intrusive_ring<dpdk_io_if>::remove(_retry_head, client);
}

}}} // namespace ixo::transport::dpdk
