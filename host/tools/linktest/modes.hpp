// The five stream modes over an endpoint: send, recv, reflect, rtt and the
// throughput search. Each prints its lines through the reporter and returns
// the exit status: 0, or 1 when the loss passed --max-loss or a check
// failed.
#pragma once

#include "endpoint.hpp"
#include "options.hpp"
#include "report.hpp"

namespace ixo { namespace linktest {

// The rtt sender is a thread of its own; it inherits the caller's CPUs.
int run_mode(const options& o, endpoint& ep, reporter& rep);

}} // namespace ixo::linktest
