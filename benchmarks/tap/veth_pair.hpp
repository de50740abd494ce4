// The kernel's path without DPDK: a veth pair whose far end lives in the
// network namespace of a child process (unshare), so that the kernel cannot
// short-cut through its local routes. Everything stays inside the rig's
// namespace; the far namespace and the pair go away with the child.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ixo { namespace bench {

// h7va here, h7vb in the child's namespace.
constexpr const char* NEAR_ADDR = "10.77.0.1";
constexpr const char* FAR_ADDR  = "10.77.0.2";
constexpr uint16_t FAR_PORT     = 50002;

// The pair's MTU for datagrams of payload bytes: the kernel's default
// unless the payload needs jumbo frames.
unsigned pair_mtu(size_t payload);

// Sets an integer socket option; raises std::runtime_error naming what.
void set_int_option(int fd, int level, int name, int value, const char* what);

// A pair at mtu that stays up until finish() or destruction: the child's
// socket on FAR_ADDR:FAR_PORT (pinned to far_cpu) counts every datagram
// that comes (with gro, UDP_GRO super-datagrams split into their segments),
// warm-up ones (WARMUP_SEQ on) left out, for any number of runs or slices.
class veth_pair
{
public:
    // Raises std::runtime_error when the child or the pair cannot be set up.
    static std::unique_ptr<veth_pair> make(bool gro, unsigned mtu, int far_cpu);
    ~veth_pair();
    veth_pair(const veth_pair&)            = delete;
    veth_pair& operator=(const veth_pair&) = delete;

    // The child's count so far, as it goes (updated once per receive call).
    uint64_t received() const { return _count->load(std::memory_order_relaxed); }
    // Moves the child's counting thread to cpu.
    void pin_receiver(int cpu);
    // Tells the child to stop once nothing has come for a while, and returns
    // its final count; the child and the pair are gone after it. Raises when
    // the child reports nothing.
    uint64_t finish();

private:
    veth_pair() = default;
    void _end_child();

    pid_t _pid      = -1;
    int _to_child   = -1;
    int _from_child = -1;
    bool _finished  = false;
    // In memory shared with the child.
    std::atomic<uint64_t>* _count = nullptr;
};

}} // namespace ixo::bench
