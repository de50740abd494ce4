// What the fault tests add to the data-path rig: access to the parts of the
// I/O service and its clients that a fault shows in, a watchdog that turns a
// hang into a failure, and a filler that exhausts the DPDK heap.
#pragma once

#include "datapath_rig.hpp"
#include <ixolib/transport/dpdk/service_queue.hpp>
#include "transport/service/client_state.hpp"
#include <rte_ethdev.h>
#include <rte_mempool.h>
#include <pthread.h>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ixo { namespace test {

// The standing request of a client, on which its user sleeps.
transport::dpdk::wait_req* waiter_of(transport::recv_io_if& client);
transport::dpdk::wait_req* waiter_of(transport::send_io_if& client);

// Ends the process with status 124 and a message when it is not disarmed
// (destroyed) within its time: a hang becomes a clear failure.
class watchdog
{
public:
    watchdog(int seconds, std::string what);
    ~watchdog();
    watchdog(const watchdog&)            = delete;
    watchdog& operator=(const watchdog&) = delete;

    // The same, for the process's exit: never disarmed; it only fires if the
    // exit takes longer than seconds.
    static void arm_for_exit(int seconds, const std::string& what);

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _disarmed = false;
    std::thread _thread;
};

// A thread placed like DPDK's control threads, off the CPUs of the lcores
// (a std::thread started by the main lcore would share its one CPU).
// Joined on destruction.
class ctrl_thread
{
public:
    ctrl_thread(const char* name, std::function<void()> body);
    ~ctrl_thread();
    ctrl_thread(const ctrl_thread&)            = delete;
    ctrl_thread& operator=(const ctrl_thread&) = delete;

    // Leaves it running, also while the process exits.
    void detach();

private:
    static void* _run(void* arg);

    std::function<void()> _body;
    pthread_t _thread;
    bool _joinable = false;
};

// The tap driver signals the process (a real-time signal) for every frame
// the kernel writes into a tap. Under a flood the signals come faster than a
// relative sleep's timer slack, and such a sleep, cut short and restarted
// from its remaining time, never ends. The test threads block them for their
// own sleeps (DPDK's threads, started before, take them then) and unblock
// them where the system's own code is under test.
void block_tap_signals(bool block);

// Takes every byte the DPDK heap can give, down to single bytes, and gives
// it back on release or destruction, newest first.
class heap_filler
{
public:
    heap_filler();
    ~heap_filler();
    heap_filler(const heap_filler&)            = delete;
    heap_filler& operator=(const heap_filler&) = delete;

    // Frees the newest chunks until at least bytes are free, then fills that
    // room again with chunks of piece bytes: give_back_one then frees the
    // heap in small steps.
    void refine(size_t bytes, size_t piece);
    // Frees the newest chunk; false when nothing is held.
    bool give_back_one();
    void release();
    size_t chunks() const { return _chunks.size(); }

private:
    std::vector<std::pair<void*, size_t>> _chunks; // address, size
};

// Bytes allocated from the DPDK heap of this thread's socket (memzones,
// rings and rte_malloc records alike).
size_t heap_allocated();

struct rte_eth_stats port_stats();

}} // namespace ixo::test
