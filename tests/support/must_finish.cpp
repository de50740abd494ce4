#include "must_finish.hpp"
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace ixo { namespace test {

namespace {

[[noreturn]] void fail(const char* what, int seconds)
{
    std::fprintf(stderr, "FATAL: %s did not finish within %d s\n", what, seconds);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

void must_finish(const char* what, std::function<void()> fn, int seconds)
{
    auto done = std::async(std::launch::async, std::move(fn));
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready)
        fail(what, seconds);
    done.get();
}

finish_guard::finish_guard(std::string what, int seconds)
    : _watch([this, what = std::move(what), seconds] {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return _done; }))
            fail(what.c_str(), seconds);
    })
{}

finish_guard finish_guard::for_this_test(int seconds)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return finish_guard(
        info == nullptr ? "the test" : std::string(info->test_suite_name()) + "." + info->name(), seconds);
}

finish_guard::~finish_guard()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _done = true;
    }
    _cond.notify_one();
    _watch.join();
}

}} // namespace ixo::test
