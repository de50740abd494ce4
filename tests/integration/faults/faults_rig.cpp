/*
 * Bounds how long a fault test may hang, runs helper threads and drives the DPDK heap to
 * exhaustion and back. Both watchdog forms end in the same process exit: one can be disarmed by
 * its destructor, the other runs detached. The heap filler keeps its chunks as a stack, and every
 * free goes through one method that pops the newest. The remaining helpers read a client's waiter,
 * the heap and port statistics, or change the calling thread's signal mask.
 */
#include "faults_rig.hpp"
#include <ixo/utils/sleep.hpp>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ixo { namespace test {

using namespace ::ixo::transport;

namespace {

[[noreturn]] void fire(int seconds, const std::string& what)
{
    // Flushed by hand because _exit runs no exit handlers or destructors, which could themselves
    // block on whatever hangs.
    std::fprintf(stderr, "faults_test: watchdog: %s did not finish within %d s\n", what.c_str(), seconds);
    std::fflush(stderr);
    ::_exit(124);
}

} // namespace

dpdk::wait_req* waiter_of(recv_io_if& client)
{
    // The pointer is borrowed from the client. A client of another implementation makes the cast
    // throw std::bad_cast.
    return dpdk::state_of(dynamic_cast<dpdk_recv_io&>(client)).waiter.get();
}

dpdk::wait_req* waiter_of(send_io_if& client)
{
    return dpdk::state_of(dynamic_cast<dpdk_send_io&>(client)).waiter.get();
}

watchdog::watchdog(int seconds, std::string what)
{
    _thread = std::thread([this, seconds, what = std::move(what)] {
        std::unique_lock<std::mutex> lock(_mutex);
        // The predicate is tested before sleeping and after each wakeup, so an early disarm or a
        // spurious wakeup cannot fire it.
        if (!_cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return _disarmed; }))
            fire(seconds, what);
    });
}

watchdog::~watchdog()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set under the mutex, so the change cannot fall between the thread's test and its sleep
        // and be missed.
        _disarmed = true;
    }
    _cond.notify_one();
    _thread.join();
}

void watchdog::arm_for_exit(int seconds, const std::string& what)
{
    std::thread([seconds, what] {
        ixo::sleep_for_monotonic(std::chrono::seconds(seconds));
        fire(seconds, what);
    }).detach();
}

ctrl_thread::ctrl_thread(const char* name, std::function<void()> body) : _body(std::move(body))
{
    // The thread runs _body out of this object, so the object must outlive the body, even once
    // detached.
    if (rte_ctrl_thread_create(&_thread, name, nullptr, &ctrl_thread::_run, this) != 0)
        throw std::runtime_error(std::string("cannot start control thread ") + name);
    _joinable = true;
}

ctrl_thread::~ctrl_thread()
{
    if (_joinable)
        pthread_join(_thread, nullptr);
}

void ctrl_thread::detach()
{
    if (_joinable)
        pthread_detach(_thread);
    // Keeps the destructor from joining a detached thread, which is undefined.
    _joinable = false;
}

void* ctrl_thread::_run(void* arg)
{
    static_cast<ctrl_thread*>(arg)->_body();
    return nullptr;
}

heap_filler::heap_filler()
{
    // Large chunks first, so that the small ones fill what is left between.
    for (size_t size = size_t(1) << 20; size > 0; size /= 4) {
        // Sizes go 1 MiB, 256 KiB and so on down to 4 and 1; the next division gives 0 and ends
        // the loop.
        while (void* chunk = rte_malloc("heap_filler", size, 0))
            _chunks.emplace_back(chunk, size);
    }
}

heap_filler::~heap_filler()
{
    release();
}

void heap_filler::refine(size_t bytes, size_t piece)
{
    size_t freed = 0;
    while (freed < bytes && !_chunks.empty()) {
        // Counted before the chunk is popped. If the chunks run out first, less than bytes is
        // freed.
        freed += _chunks.back().second;
        give_back_one();
    }
    while (void* chunk = rte_malloc("heap_filler", piece, 0))
        _chunks.emplace_back(chunk, piece);
}

bool heap_filler::give_back_one()
{
    if (_chunks.empty())
        return false;
    rte_free(_chunks.back().first);
    _chunks.pop_back();
    return true;
}

void heap_filler::release()
{
    while (give_back_one()) {
    }
}

void block_tap_signals(bool block)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGIO);
    // Blocks the whole real-time range, so the driver's signal need not be known. Threads started
    // afterwards inherit the mask.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(&signals, sig);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

size_t heap_allocated()
{
    struct rte_malloc_socket_stats stats;
    // If the query fails, the result is 0 and not stack garbage.
    std::memset(&stats, 0, sizeof(stats));
    rte_malloc_get_socket_stats(static_cast<int>(rte_socket_id()), &stats);
    return stats.heap_allocsz_bytes;
}

struct rte_eth_stats port_stats()
{
    struct rte_eth_stats stats;
    std::memset(&stats, 0, sizeof(stats));
    rte_eth_stats_get(PORT_ID, &stats);
    return stats;
}

}} // namespace ixo::test
