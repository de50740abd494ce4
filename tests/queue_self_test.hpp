// The self-test's service-queue phase: a plain thread plays the lcore
// servicer, the calling thread submits a count increment and a termination
// request to it.
#pragma once

#include <ixolib/transport/dpdk/service_queue.hpp>
#include <atomic>
#include <cstdint>
#include <ostream>

namespace ixo { namespace port_test {

// The phase's own request reasons: increment the int that data points to,
// and end the servicer.
constexpr uint32_t REASON_COUNT_INCREMENT = 9;
constexpr uint32_t REASON_SERVICER_END    = transport::dpdk::REASON_FLOW_CLOSE;

// Serves servq until it has completed a termination request, or until abort
// is set while the queue is empty.
void servicer(transport::dpdk::service_queue* servq, const std::atomic<bool>& abort);

// Submits the increment and then the termination request, printing its lines
// to out. Raises ixo::runtime_error when the count is not 1 once the
// increment came back, after the termination request was served.
void requester(transport::dpdk::service_queue* servq, std::ostream& out);

// The whole phase on a queue for lcore_id, printing to out; raises what the
// requester raises.
void run_service_queue_test(unsigned lcore_id, std::ostream& out);

}} // namespace ixo::port_test
