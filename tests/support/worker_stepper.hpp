// An I/O service whose worker passes a test drives itself: the service is
// made without launching anything, and the test thread (or an lcore the
// test picks) runs its passes one by one. Requests that block their
// submitter run on a helper thread while this thread steps (serve_while).
#pragma once

#include "transport/context/dpdk_ctx.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include <rte_launch.h>
#include <rte_lcore.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace ixo { namespace test {

class worker_stepper
{
public:
    using service_sptr = std::shared_ptr<transport::dpdk_io_service>;

    // A service named after lcore_id (its queue and receive table), of the
    // context ctx (by default the process's, if any). Its worker starts with
    // the first pass.
    explicit worker_stepper(unsigned lcore_id,
        std::vector<transport::dpdk::dpdk_port*> ports = {},
        size_t servq_depth                             = 32,
        std::weak_ptr<transport::dpdk::dpdk_ctx> ctx   = transport::dpdk::dpdk_ctx::get())
        : _service(transport::dpdk_io_service::make_unlaunched(
            std::move(ctx), lcore_id, std::move(ports), servq_depth))
    {}

    // Ends the worker if it still runs (serving its termination here).
    ~worker_stepper()
    {
        if (_lcore != LCORE_ID_ANY)
            _service->stop(); // waits for the lcore too
        else if (!_ended)
            serve_while("stopping the stepped service", [this] { _service->stop(); });
    }

    worker_stepper(const worker_stepper&)            = delete;
    worker_stepper& operator=(const worker_stepper&) = delete;

    transport::dpdk_io_service& service() const { return *_service; }
    const service_sptr& ptr() const { return _service; }

    // Runs up to passes passes on this thread; false once the worker ended.
    bool step(unsigned passes = 1)
    {
        if (!_started) {
            _started = true;
            if (_service->start_worker() != 0) {
                _service->end_worker(-1);
                _ended = true;
            }
        }
        for (unsigned i = 0; i < passes && !_ended; ++i) {
            if (!_service->poll_once()) {
                _service->end_worker(0);
                _ended = true;
            }
        }
        return !_ended;
    }

    // Runs fn on a helper thread while this thread runs passes, until fn has
    // returned (its raise is raised here). A hang ends the program: it could
    // not go on with a thread stuck in the service.
    void serve_while(const char* what, std::function<void()> fn, int seconds = 5)
    {
        auto done      = std::async(std::launch::async, std::move(fn));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > end) {
                std::fprintf(stderr, "FATAL: %s did not finish within %d s\n", what, seconds);
                std::_Exit(1);
            }
            if (!step())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        done.get();
    }

    // Hands the passes to the EAL lcore lcore_id (a worker lcore in WAIT),
    // which runs them until the worker ends, as a launched worker would.
    // Its thread takes the worker's name.
    void run_on_lcore(unsigned lcore_id)
    {
        if (_started)
            throw std::runtime_error("worker_stepper: the worker already runs here");
        if (rte_eal_remote_launch(&run_passes, _service.get(), lcore_id) != 0)
            throw std::runtime_error("worker_stepper: the lcore is busy");
        _started = true;
        _lcore   = lcore_id;
    }

private:
    static int run_passes(void* arg) { return static_cast<transport::dpdk_io_service*>(arg)->run_worker(); }

    service_sptr _service;
    bool _started   = false;
    bool _ended     = false;
    unsigned _lcore = LCORE_ID_ANY;
};

}} // namespace ixo::test
