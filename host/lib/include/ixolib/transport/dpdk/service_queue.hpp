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
#include <rte_malloc.h>
#include <rte_memory.h>
#include <rte_memzone.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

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
// wait_req_unref. A round trip that nobody sleeps in touches the first cache
// line only: the submitter writes it before the enqueue, the servicer reads
// and completes it, the submitter polls done there. cond, on the second
// line, is written only when a submitter sleeps.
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
    std::condition_variable cond;
};

// mutex is a pthread mutex (40 bytes on glibc): the hot fields and it fill
// the first line exactly.
static_assert(offsetof(wait_req, mutex) + sizeof(std::mutex) <= RTE_CACHE_LINE_SIZE,
    "a request's round trip must stay on its first cache line");

// A request holding the creator's reference, or null when the DPDK heap has
// no room for it.
inline wait_req* wait_req_create(wait_reason reason, void* data)
{
    void* mem = rte_zmalloc("wait_req", sizeof(wait_req), RTE_CACHE_LINE_SIZE);
    if (mem == nullptr)
        return nullptr;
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
    rte_free(req);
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
    counted_ref(const counted_ref&) = delete;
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

// The queue's ring: multi-producer, single-consumer, of request pointers, in
// DPDK memory on the servicer's socket (a memzone named after the lcore, so
// two queues for one lcore cannot exist at once). Each slot has a line of
// its own and carries the position it was filled for: a producer claims a
// position on the producers' line and publishes the slot, the consumer
// polls the slot of its next position. A hand-off moves that one slot line
// to the servicer; the consumer's position goes to the producers only when
// their cached copy says the ring is full.
class service_ring
{
public:
    // depth must be a power of two; the ring holds depth - 1 requests. Null
    // when depth is not a power of two or the memzone cannot be reserved.
    static service_ring* make(const std::string& name, size_t depth, int socket)
    {
        if (depth < 2 || (depth & (depth - 1)) != 0 || depth > (size_t(1) << 31))
            return nullptr;
        const size_t size = sizeof(service_ring) + depth * sizeof(slot);
        const struct rte_memzone* mz =
            rte_memzone_reserve_aligned(name.c_str(), size, socket, 0, RTE_CACHE_LINE_SIZE);
        if (mz == nullptr)
            return nullptr;
        std::memset(mz->addr, 0, size);
        return new (mz->addr) service_ring(mz, depth);
    }

    static void destroy(service_ring* ring)
    {
        if (ring == nullptr)
            return;
        const struct rte_memzone* mz = ring->_memzone;
        ring->~service_ring();
        rte_memzone_free(mz);
    }

    // Any thread; false when the ring is full.
    bool enqueue(wait_req* req)
    {
        uint64_t pos = _prod.tail.load(std::memory_order_relaxed);
        for (;;) {
            uint64_t head = _prod.head_seen.load(std::memory_order_acquire);
            if (pos - head >= _capacity) {
                // Full by the copy: look at the consumer's position itself.
                head = _cons.head.load(std::memory_order_acquire);
                if (pos - head >= _capacity) {
                    // A producer that claimed pos meanwhile moves tail on;
                    // only a ring full at the true tail refuses.
                    const uint64_t now = _prod.tail.load(std::memory_order_relaxed);
                    if (now == pos)
                        return false;
                    pos = now;
                    continue;
                }
                _prod.head_seen.store(head, std::memory_order_release);
            }
            if (_prod.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        }
        slot& s = slots()[pos & _mask];
        s.req   = req;
        s.seq.store(pos + 1, std::memory_order_release);
        return true;
    }

    // The consumer only; null when the next position is not filled yet.
    wait_req* dequeue()
    {
        const uint64_t pos = _next;
        slot& s            = slots()[pos & _mask];
        if (s.seq.load(std::memory_order_acquire) != pos + 1)
            return nullptr;
        wait_req* req = s.req;
        _next         = pos + 1;
        // The slot is read: producers may fill it again.
        _cons.head.store(pos + 1, std::memory_order_release);
        return req;
    }

private:
    struct alignas(RTE_CACHE_LINE_SIZE) slot
    {
        std::atomic<uint64_t> seq; // position + 1 once filled for it
        wait_req* req;
    };

    service_ring(const struct rte_memzone* mz, size_t depth)
        : _memzone(mz), _mask(depth - 1), _capacity(depth - 1)
    {
        for (size_t i = 0; i < depth; ++i)
            new (&slots()[i]) slot();
    }

    // The slots follow the ring's header in its memzone.
    slot* slots() { return reinterpret_cast<slot*>(this + 1); }

    // Read-only after construction.
    const struct rte_memzone* _memzone;
    const uint64_t _mask;
    const uint64_t _capacity;
    // The producers' line.
    struct alignas(RTE_CACHE_LINE_SIZE)
    {
        std::atomic<uint64_t> tail{0};      // next position to claim
        std::atomic<uint64_t> head_seen{0}; // the consumer's position, last seen
    } _prod;
    // The consumer's position, for producers that find the ring full.
    struct alignas(RTE_CACHE_LINE_SIZE)
    {
        std::atomic<uint64_t> head{0};
    } _cons;
    // The consumer's own copy, with its next position.
    alignas(RTE_CACHE_LINE_SIZE) uint64_t _next = 0;
};

static_assert(sizeof(service_ring) % RTE_CACHE_LINE_SIZE == 0, "the slots after the header start on a line");

class service_queue
{
public:
    // depth must be a power of two; the ring holds depth - 1 requests.
    service_queue(size_t depth, unsigned int lcore_id)
    {
        const std::string name = "servq" + std::to_string(lcore_id);
        // An id that names no lcore has no socket to read.
        const int socket = lcore_id < RTE_MAX_LCORE
                               ? static_cast<int>(rte_lcore_to_socket_id(lcore_id))
                               : SOCKET_ID_ANY;
        _ring = service_ring::make(name, depth, socket);
        if (_ring == nullptr)
            throw ixo::runtime_error("DPDK: Failed to create the service queue");
    }

    ~service_queue() { service_ring::destroy(_ring); }

    service_queue(const service_queue&) = delete;
    service_queue& operator=(const service_queue&) = delete;

    // Queues req and waits for its completion: timeout in microseconds,
    // negative for no deadline. 0 once done, -ENOBUFS when the ring is full
    // (nothing queued), -ETIMEDOUT when the deadline passed first (the request
    // stays with the servicer, which completes it later).
    //
    // The mutex is taken only to sleep: a servicer that answers within the
    // spin finds it free and completes at once, and the request's first line
    // goes to the servicer and back once. Sleeping under the mutex with done
    // checked there keeps the monitor: complete sets done under it.
    int submit(wait_req* req, int64_t timeout_us)
    {
        const uint64_t start_tsc = timeout_us < 0 ? 0 : rte_get_tsc_cycles();
        req->done.store(false, std::memory_order_relaxed);
        // The servicer's reference travels with the request; the enqueue
        // publishes it and done (a release store on its slot).
        wait_req_ref(req);
        if (!_ring->enqueue(req)) {
            wait_req_unref(req); // may free req: the submitter held no reference
            return -ENOBUFS;
        }
        const uint64_t spin_deadline = timeout_us < 0
                                           ? UINT64_MAX
                                           : start_tsc + rte_get_tsc_hz() / 1000000 * uint64_t(timeout_us);
        if (spin_until([req] { return req->done.load(std::memory_order_acquire); }, spin_deadline))
            return 0;
        std::unique_lock<std::mutex> lock(req->mutex);
        const auto is_done = [req] { return req->done.load(std::memory_order_acquire); };
        if (timeout_us < 0) {
            req->cond.wait(lock, is_done);
            return 0;
        }
        // What is left of the timeout, on the steady clock.
        const uint64_t spent_us = (rte_get_tsc_cycles() - start_tsc) * 1000000 / rte_get_tsc_hz();
        const auto deadline     = std::chrono::steady_clock::now()
                              + std::chrono::microseconds(
                                  uint64_t(timeout_us) > spent_us ? uint64_t(timeout_us) - spent_us : 0);
        return req->cond.wait_until(lock, deadline, is_done) ? 0 : -ETIMEDOUT;
    }

    // The oldest queued request, or null when the queue is empty.
    wait_req* take()
    {
        return _ring->dequeue();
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
    int reinsert(wait_req* req)
    {
        return _ring->enqueue(req) ? 0 : -ENOBUFS;
    }

private:
    service_ring* _ring;
};

}}} // namespace ixo::transport::dpdk
