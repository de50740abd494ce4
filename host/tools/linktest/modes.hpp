// The five stream modes over an endpoint: send, recv, reflect, rtt and the
// throughput search. Each prints its lines through the reporter and returns
// the exit status: 0, or 1 when the loss passed --max-loss or a check
// failed.
#pragma once

#include "endpoint.hpp"
#include "options.hpp"
#include "report.hpp"
#include <functional>

namespace ixo { namespace linktest {

// Called first thing on a thread a mode starts (the rtt sender), to place it.
using place_thread_fn = std::function<void()>;

int run_mode(const options& o, endpoint& ep, reporter& rep, const place_thread_fn& place);

}} // namespace ixo::linktest
