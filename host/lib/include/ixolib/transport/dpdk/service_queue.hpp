// Wait requests and the service queue that carries them to an lcore servicer.
//
// A thread that wants a servicer (an I/O service's worker) to act fills in a
// wait_req, submits it and sleeps on it; the servicer, which never sleeps,
// takes it from the ring, acts on it and completes it. The ring is
// multi-producer, single-consumer: only the servicer calls take, complete
// and reinsert.
#pragma once

#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <rte_cycles.h>
#include <rte_lcore.h>
#include <rte_pause.h>
#include <rte_prefetch.h>
#include <rte_malloc.h>
#include <rte_ring.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

namespace ixo { namespace transport { namespace dpdk {

// How long a thread polls for what it waits on before it sleeps: waking a
// sleeping thread costs 1.5-60 us on a VM, and most answers of a running
// worker come within a few passes.
constexpr uint64_t SPIN_BEFORE_SLEEP_US = 10;

// Polls done() with pauses for at most SPIN_BEFORE_SLEEP_US, and no later
// than deadline_tsc; true as soon as it holds.
template <typename Done>
inline bool spin_until(Done done, uint64_t deadline_tsc = UINT64_MAX)
{
    uint64_t end = rte_get_tsc_cycles() + rte_get_tsc_hz() / 1000000 * SPIN_BEFORE_SLEEP_US;
    if (deadline_tsc < end)
        end = deadline_tsc;
    do {
        if (done())
            return true;
        rte_pause();
    } while (rte_get_tsc_cycles() < end);
    return false;
}

// ThreadSanitizer does not see the lock of DPDK's heap, which orders a free
// on one thread (rte_free, which also zeroes the block) before the
// rte_zmalloc on another that gets the same bytes. One token stands for
// that lock: released before a free (another thread may have the block as
// soon as the heap's lock is let go inside rte_free) and after it (for its
// zeroing), acquired after each allocation. Nothing in other builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline char dpdk_heap_lock_token;
inline void heap_lock_acquired()
{
    __tsan_acquire(&dpdk_heap_lock_token);
}
inline void heap_lock_released()
{
    __tsan_release(&dpdk_heap_lock_token);
}
#else
inline void heap_lock_acquired() {}
inline void heap_lock_released() {}
#endif

enum wait_reason : uint32_t {
    REASON_NONE             = 0,
    REASON_RX               = 1,
    REASON_TX_BUF           = 2,
    REASON_FLOW_OPEN        = 3,
    REASON_FLOW_CLOSE       = 4,
    REASON_XPORT_CONNECT    = 5,
    REASON_XPORT_DISCONNECT = 6,
    REASON_ARP              = 7,
    REASON_LCORE_TERM       = 8,
};

// Lives on the DPDK heap (rte_zmalloc, cache-line aligned); cond, mutex and
// refs are constructed in place by wait_req_create and destroyed by the last
// wait_req_unref. A round trip that nobody sleeps in touches two cache lines:
// the first (the submitter writes it before the enqueue, the servicer reads
// and completes it, the submitter polls done there) and the arguments' line,
// when data points there (make_wait_req_with). take fetches both at once:
// arguments behind data elsewhere (the submitter's stack) are one more line
// transfer in series, about 200 ns between the far cores of this VM. cond,
// on the third line, is written only when a submitter sleeps.
struct wait_req
{
    wait_reason reason;
    int result; // written by the servicer before it completes the request
    void* data;
    std::atomic<int> refs;
    // Written under mutex; read under it, or without it by a servicer that
    // only asks whether someone waits and a submitter that spins before it
    // sleeps.
    std::atomic<bool> done;
    std::mutex mutex;
    // Room for arguments carried in the request itself (make_wait_req_with).
    alignas(RTE_CACHE_LINE_SIZE) unsigned char args[RTE_CACHE_LINE_SIZE];
    std::condition_variable cond;
};

// mutex is a pthread mutex (40 bytes on glibc): the hot fields and it fill
// the first line exactly.
static_assert(offsetof(wait_req, mutex) + sizeof(std::mutex) <= RTE_CACHE_LINE_SIZE,
    "the hot fields of a request must fit its first cache line");

// A request holding the creator's reference, or null when the DPDK heap has
// no room for it.
inline wait_req* wait_req_create(wait_reason reason, void* data)
{
    void* mem = rte_zmalloc("wait_req", sizeof(wait_req), RTE_CACHE_LINE_SIZE);
    if (mem == nullptr)
        return nullptr;
    heap_lock_acquired();
    wait_req* req = static_cast<wait_req*>(mem);
    new (&req->cond) std::condition_variable();
    new (&req->mutex) std::mutex();
    new (&req->refs) std::atomic<int>(1);
    new (&req->done) std::atomic<bool>(false);
    req->reason = reason;
    req->data   = data;
    req->result = 0;
    return req;
}

inline void wait_req_ref(wait_req* req)
{
    req->refs.fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference; the last one frees the record.
inline void wait_req_unref(wait_req* req)
{
    if (req == nullptr)
        return;
    if (req->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    using std::atomic;
    using std::condition_variable;
    using std::mutex;
    req->refs.~atomic<int>();
    req->mutex.~mutex();
    req->cond.~condition_variable();
    heap_lock_released();
    rte_free(req);
    heap_lock_released();
}

// An owning handle on one reference of a reference-counted record whose
// counts Ref and Unref keep: the reference goes with the handle. adopt()
// takes over a reference the caller holds (such as a creator's), ref()
// adds one of its own, release() gives it up to whoever adopts it later.
template <typename T, void (*Ref)(T*), void (*Unref)(T*)>
class counted_ref
{
public:
    counted_ref() = default;
    static counted_ref adopt(T* p) { return counted_ref(p); }
    static counted_ref ref(T* p)
    {
        if (p != nullptr)
            Ref(p);
        return counted_ref(p);
    }

    ~counted_ref() { Unref(_p); }
    counted_ref(counted_ref&& other) noexcept : _p(other._p) { other._p = nullptr; }
    counted_ref& operator=(counted_ref&& other) noexcept
    {
        if (this != &other) {
            Unref(_p);
            _p       = other._p;
            other._p = nullptr;
        }
        return *this;
    }
    counted_ref(const counted_ref&)            = delete;
    counted_ref& operator=(const counted_ref&) = delete;

    T* get() const { return _p; }
    T* operator->() const { return _p; }
    explicit operator bool() const { return _p != nullptr; }
    void reset() { *this = counted_ref(); }
    T* release()
    {
        T* p = _p;
        _p   = nullptr;
        return p;
    }

private:
    explicit counted_ref(T* p) : _p(p) {}
    T* _p = nullptr;
};

using wait_req_ptr = counted_ref<wait_req, wait_req_ref, wait_req_unref>;

// A new request holding the creator's reference; empty without DPDK heap.
inline wait_req_ptr make_wait_req(wait_reason reason, void* data)
{
    return wait_req_ptr::adopt(wait_req_create(reason, data));
}

// A new request carrying a copy of args in its own args line, data pointing
// there: the servicer reads and writes it as *static_cast<T*>(data), the
// submitter reads it back there once done. Empty without DPDK heap.
template <typename T>
inline wait_req_ptr make_wait_req_with(wait_reason reason, const T& args)
{
    static_assert(sizeof(T) <= sizeof(wait_req::args) && alignof(T) <= RTE_CACHE_LINE_SIZE,
        "the arguments must fit the request's args line");
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
        "the request is freed without running the arguments' destructor");
    wait_req_ptr req = make_wait_req(reason, nullptr);
    if (req)
        req->data = new (req->args) T(args);
    return req;
}

// Frees the queue's ring with its owner.
struct ring_free
{
    void operator()(struct rte_ring* ring) const { rte_ring_free(ring); }
};

class service_queue
{
public:
    // depth must be a power of two of at least 2; the ring holds depth - 1
    // requests. The ring is named "servq<lcore_id>", so two queues for one
    // lcore cannot exist at once.
    service_queue(size_t depth, unsigned int lcore_id)
    {
        const std::string name = "servq" + std::to_string(lcore_id);
        // An id that names no lcore has no socket to read.
        const int socket =
            lcore_id < RTE_MAX_LCORE ? static_cast<int>(rte_lcore_to_socket_id(lcore_id)) : SOCKET_ID_ANY;
        // rte_ring_create takes an unsigned count and would give depth 1 a
        // ring that holds nothing.
        if (depth >= 2 && depth <= RTE_RING_SZ_MASK)
            _ring.reset(rte_ring_create(name.c_str(), static_cast<unsigned>(depth), socket, RING_F_SC_DEQ));
        if (_ring == nullptr)
            throw ixo::runtime_error("DPDK: Failed to create the service queue");
    }

    // Queues req and waits for its completion: timeout in microseconds,
    // negative for no deadline. 0 once done, -ENOBUFS when the ring is full
    // (nothing queued), -ETIMEDOUT when the deadline passed first (the request
    // stays with the servicer, which completes it later).
    //
    // The mutex is held from before the enqueue until the wait starts, so a
    // servicer that takes the request at once finds it busy and puts it
    // back. The wait first polls done for a few microseconds without the
    // mutex (a running servicer answers within a pass, and a sleep costs a
    // wake-up), then sleeps under it; complete sets done under the mutex.
    int submit(wait_req* req, int64_t timeout_us)
    {
        const uint64_t start_tsc = timeout_us < 0 ? 0 : rte_get_tsc_cycles();
        std::unique_lock<std::mutex> lock(req->mutex);
        wait_req_ref(req); // the servicer's reference
        req->done.store(false, std::memory_order_relaxed);
        if (rte_ring_enqueue(_ring.get(), req) != 0) {
            lock.unlock();
            wait_req_unref(req); // may free req: the submitter held no reference
            return -ENOBUFS;
        }
        lock.unlock();
        const uint64_t spin_deadline =
            timeout_us < 0 ? UINT64_MAX : start_tsc + rte_get_tsc_hz() / 1000000 * uint64_t(timeout_us);
        const auto is_done = [req] { return req->done.load(std::memory_order_acquire); };
        if (spin_until(is_done, spin_deadline))
            return 0;
        lock.lock();
        if (timeout_us < 0) {
            req->cond.wait(lock, is_done);
            return 0;
        }
        // What is left of the timeout, on the steady clock. A deadline
        // already passed ends the wait without entering the kernel.
        const uint64_t spent_us = (rte_get_tsc_cycles() - start_tsc) * 1000000 / rte_get_tsc_hz();
        if (uint64_t(timeout_us) <= spent_us)
            return is_done() ? 0 : -ETIMEDOUT;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds(uint64_t(timeout_us) - spent_us);
        return req->cond.wait_until(lock, deadline, is_done) ? 0 : -ETIMEDOUT;
    }

    // The oldest queued request, or null when the queue is empty. Its args
    // line is prefetched, so that it comes in while the first line does
    // rather than after the handler has read data there.
    wait_req* take()
    {
        void* req = nullptr;
        if (rte_ring_dequeue(_ring.get(), &req) != 0)
            return nullptr;
        rte_prefetch0(static_cast<wait_req*>(req)->args);
        return static_cast<wait_req*>(req);
    }

    // 1 when completed (req may be freed by then), -EAGAIN when its submitter
    // still held the mutex and req went back into the queue as REASON_NONE,
    // -ENOBUFS when neither was possible (still the servicer's to complete).
    int complete(wait_req* req)
    {
        if (req->mutex.try_lock()) {
            req->done.store(true, std::memory_order_release);
            req->cond.notify_one();
            req->mutex.unlock();
            wait_req_ptr::adopt(req); // the servicer's reference goes
            return 1;
        }
        if (reinsert(req) == 0) {
            // Only this thread dequeues, so nobody sees req before this write.
            req->reason = REASON_NONE;
            return -EAGAIN;
        }
        IXO_LOG_WARNING("DPDK", "Could not lock wait_req mutex or requeue");
        return -ENOBUFS;
    }

    // Puts req back at the tail; 0, or -ENOBUFS when the ring is full.
    int reinsert(wait_req* req) { return rte_ring_enqueue(_ring.get(), req) == 0 ? 0 : -ENOBUFS; }

private:
    std::unique_ptr<struct rte_ring, ring_free> _ring;
};

}}} // namespace ixo::transport::dpdk
