#include "queue_self_test.hpp"
#include <ixo/exception.hpp>
#include <sched.h>
#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace ixo { namespace port_test {

using namespace ixo::transport::dpdk;

namespace {

// Depth of the queue: room for 7 requests.
constexpr size_t SELF_TEST_QUEUE_DEPTH = 8;
// No deadline: submit waits until the request is completed.
constexpr int64_t NO_TIMEOUT_US = -1000000;

} // namespace

void servicer(service_queue* servq, const std::atomic<bool>& abort)
{
    // The termination request, once taken. It stays allocated until it is
    // completed, so its address identifies it after it was put back as
    // REASON_NONE.
    wait_req* term_req = nullptr;
    while (true) {
        wait_req* req = servq->take();
        if (req == nullptr) {
            if (abort.load())
                return;
            sched_yield();
            continue;
        }
        switch (static_cast<uint32_t>(req->reason)) {
            case REASON_COUNT_INCREMENT: ++*static_cast<int*>(req->data); break;
            case REASON_NONE: break;
            case REASON_SERVICER_END: term_req = req; break;
            default:
                std::cout << "ERROR: Received unexpected service request type" << std::endl;
                throw ixo::runtime_error("Unexpected service request type");
        }
        const bool ending = (req == term_req);
        const int ret     = servq->complete(req);
        if (ret == 1) {
            if (ending)
                return;
        } else if (ret == -ENOBUFS) {
            req->reason = REASON_NONE;
            while (servq->reinsert(req) != 0) {
            }
        }
        // -EAGAIN: back in the queue as REASON_NONE, completed when taken again.
    }
}

void requester(service_queue* servq, std::ostream& out)
{
    int count     = 0;
    wait_req* req = wait_req_create(static_cast<wait_reason>(REASON_COUNT_INCREMENT), &count);
    if (req == nullptr)
        throw ixo::runtime_error("Could not allocate wait_req for the count increment request");
    out << "Requesting count increment" << std::endl;
    servq->submit(req, NO_TIMEOUT_US);
    const int counted = count;
    if (counted == 1)
        out << "PASS: Count=1" << std::endl;
    wait_req_unref(req);

    // The servicer is ended either way; a wrong count fails the phase after.
    out << "Requesting termination" << std::endl;
    req = wait_req_create(static_cast<wait_reason>(REASON_SERVICER_END), nullptr);
    if (req == nullptr)
        throw ixo::runtime_error("Could not allocate wait_req for the termination request");
    const int ret = servq->submit(req, NO_TIMEOUT_US);
    wait_req_unref(req);
    if (ret != 0)
        throw ixo::runtime_error("Could not submit the termination request to the service queue");
    if (counted != 1)
        throw ixo::runtime_error("Service queue self-test: Count=" + std::to_string(counted)
            + " after one increment request, expected 1");
}

void run_service_queue_test(unsigned lcore_id, std::ostream& out)
{
    out << "Now testing the service queue..." << std::endl;
    auto servq = std::make_unique<service_queue>(SELF_TEST_QUEUE_DEPTH, lcore_id);
    std::atomic<bool> abort{false};
    std::thread servicer_thread(servicer, servq.get(), std::cref(abort));
    try {
        requester(servq.get(), out);
    } catch (...) {
        abort = true;
        servicer_thread.join();
        throw;
    }
    servicer_thread.join();
    out << "PASS: Service thread terminated" << std::endl;
}

}} // namespace ixo::port_test
