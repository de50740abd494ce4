/*
 * Runs the call through std::async and waits on its future for a limited time.
 */
#include "must_finish.hpp"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace ixo { namespace test {

void must_finish(const char* what, std::function<void()> fn, int seconds)
{
    auto done = std::async(std::launch::async, std::move(fn));
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: %s did not finish within %d s\n", what, seconds);
        // A normal return would block in the future's destructor until the stuck call ended; _Exit
        // also skips static destructors.
        std::_Exit(1);
    }
    done.get();
}

}} // namespace ixo::test
