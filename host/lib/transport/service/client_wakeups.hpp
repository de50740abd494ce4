// The worker's wake-ups of clients given frames: the clients that sleep on
// their standing request are woken, and one whose request's mutex was busy
// stays on the retry list until a later pass wakes it or finds it no
// longer waiting.
#pragma once

namespace ixo { namespace transport {

struct dpdk_io_if;

namespace dpdk {

class client_wakeups
{
public:
    client_wakeups()                                 = default;
    client_wakeups(const client_wakeups&)            = delete;
    client_wakeups& operator=(const client_wakeups&) = delete;

    // Wakes the armed ones among n clients whose rings were just given
    // frames, behind one fence for them all.
    void wake(dpdk_io_if* const* clients, unsigned n);
    void wake(dpdk_io_if* client) { wake(&client, 1); }

    // Whether a wake-up waits on the retry list.
    bool pending() const { return _retry_head != nullptr; }
    // Tries every client on the retry list once.
    void retry();
    // Takes a client that goes off the retry list, if it is on it.
    void forget(dpdk_io_if* client);

    // The oldest client on the retry list, or null (tests).
    const dpdk_io_if* head() const { return _retry_head; }

private:
    // Whether an unarmed client left on the retry list comes off it, an
    // armed one is woken; after the caller's fence.
    void _wake_if_armed(dpdk_io_if* client);

    dpdk_io_if* _retry_head = nullptr;
};

} // namespace dpdk
}} // namespace ixo::transport
