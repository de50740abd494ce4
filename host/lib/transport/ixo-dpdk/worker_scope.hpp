// What the worker serves right now, for code its callbacks call: a link's
// release operations reach the port's transmit stage or the pass's bulk free
// this way, with one thread-local read instead of a lookup per frame.
#pragma once

namespace ixo { namespace transport { namespace dpdk {

// Makes object the current T of this thread for the life of the scope
// (scopes nest); current() is null outside every scope, on any other thread.
template <typename T>
class worker_scope
{
public:
    explicit worker_scope(T* object) : _previous(slot()) { slot() = object; }
    ~worker_scope() { slot() = _previous; }
    worker_scope(const worker_scope&) = delete;
    worker_scope& operator=(const worker_scope&) = delete;

    static T* current() { return slot(); }

private:
    static T*& slot()
    {
        thread_local T* object = nullptr;
        return object;
    }

    T* _previous;
};

}}} // namespace ixo::transport::dpdk
