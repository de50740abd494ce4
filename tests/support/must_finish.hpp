// Runs a call that must not hang on a thread of its own: a test that finds
// it still running after its time ends the test program with a message, as
// it could not go on with a thread stuck in the transport.
#pragma once

#include <functional>

namespace ixo { namespace test {

// Runs fn; ends the process (status 1, "FATAL: <what> did not finish within
// <seconds> s") when fn has not returned within seconds. Rethrows what fn
// raised.
void must_finish(const char* what, std::function<void()> fn, int seconds = 5);

}} // namespace ixo::test
