// Waiting for a condition that another thread makes true.
#pragma once

#include <functional>

namespace ixo { namespace test {

// Polls pred every millisecond until it holds or timeout_ms passes; sleeps to
// monotonic deadlines, so signal floods cannot stretch the wait.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

}} // namespace ixo::test
