// Runs a call that must not hang on a thread of its own: a test that finds
// it still running after its time ends the test program with a message, as
// it could not go on with a thread stuck in the transport.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ixo { namespace test {

// Runs fn; ends the process (status 1, "FATAL: <what> did not finish within
// <seconds> s") when fn has not returned within seconds. Rethrows what fn
// raised.
void must_finish(const char* what, std::function<void()> fn, int seconds = 5);

// The same for the scope it lives in: ends the process with that line when
// it has not been destroyed within seconds. For a test whose threads race,
// so that a lost wake-up or a livelock fails the test instead of hanging the
// suite.
class finish_guard
{
public:
    finish_guard(std::string what, int seconds);
    // Named after the running GoogleTest test ("suite.name").
    static finish_guard for_this_test(int seconds);
    ~finish_guard();
    finish_guard(const finish_guard&)            = delete;
    finish_guard& operator=(const finish_guard&) = delete;

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _done = false;
    std::thread _watch;
};

}} // namespace ixo::test
