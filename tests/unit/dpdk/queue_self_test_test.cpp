// The self-test program's service-queue phase: a count other than 1 fails
// the phase, after the servicer was still ended.
#include "../../queue_self_test.hpp"
#include "must_finish.hpp"
#include "race_cpus.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <sched.h>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>

namespace ixo { namespace test {

using namespace ixo::transport::dpdk;
using namespace ixo::port_test;

// A queue name of its own (no worker of other tests runs on this lcore id).
constexpr unsigned SELF_TEST_LCORE = 126;

// A faulty servicer that adds step for each increment request; otherwise it
// serves as the program's servicer does, until the termination request.
void stepping_servicer(service_queue* servq, int step)
{
    wait_req* term_req = nullptr;
    while (true) {
        wait_req* req = servq->take();
        if (req == nullptr) {
            sched_yield();
            continue;
        }
        if (req->reason == REASON_COUNT_INCREMENT)
            *static_cast<int*>(req->data) += step;
        else if (req->reason == REASON_SERVICER_END)
            term_req = req;
        const bool ending = req == term_req;
        const int ret     = servq->complete(req);
        if (ret == 1 && ending)
            return;
        if (ret == -ENOBUFS) {
            req->reason = REASON_NONE;
            while (servq->reinsert(req) != 0) {
            }
        }
    }
}

TEST(queue_self_test, a_count_other_than_1_fails_after_the_servicer_ended)
{
    const struct
    {
        int step;
        const char* error; // null: the phase passes
    } cases[] = {
        {1, nullptr},
        {0, "Service queue self-test: Count=0 after one increment request, expected 1"},
        {2, "Service queue self-test: Count=2 after one increment request, expected 1"},
    };
    const race_cpus cpus = race_cpus::make(1);
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        service_queue servq(8, SELF_TEST_LCORE);
        std::atomic<bool> abort{false};
        // The program's own servicer where the count is right.
        // On a CPU of its own, apart from the requester's (this thread's).
        std::thread serving = cpus.thread(0, [&] {
            if (c.step == 1)
                servicer(&servq, abort);
            else
                stepping_servicer(&servq, c.step);
        });
        std::ostringstream out;
        std::string error;
        // The servicer returns only once the termination request was served.
        must_finish("the requester and the servicer", [&] {
            try {
                requester(&servq, out);
            } catch (const ixo::runtime_error& e) {
                error = e.what();
            }
            serving.join();
        });
        EXPECT_EQ(error, c.error ? c.error : "");
        EXPECT_EQ(out.str(),
            c.error ? "Requesting count increment\nRequesting termination\n"
                    : "Requesting count increment\nPASS: Count=1\n"
                      "Requesting termination\n");
    }
}

}} // namespace ixo::test
