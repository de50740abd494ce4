/*
 * Tests the predicate before the clock, so a condition that already holds succeeds even with a
 * zero timeout; pred runs on the calling thread.
 */
#include "wait_until.hpp"
#include <ixo/utils/sleep.hpp>
#include <chrono>

namespace ixo { namespace test {

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ixo::sleep_for_monotonic(std::chrono::milliseconds(1));
    }
    return true;
}

}} // namespace ixo::test
