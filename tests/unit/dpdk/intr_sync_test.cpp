// Catching up with the EAL interrupt thread: an event that became ready while
// the thread was busy has been handled when the sync returns, and a thread
// held longer than the timeout gives false in time without spoiling the next
// sync.
#define ALLOW_EXPERIMENTAL_API // interrupt handle set-up is experimental in 22.11
#include "transport/bringup/intr_sync.hpp"
#include "must_finish.hpp"
#include <gtest/gtest.h>
#include <rte_alarm.h>
#include <rte_interrupts.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace ixo { namespace test {

using namespace ::ixo::transport::dpdk;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Holds the interrupt thread for a while from inside one of its callbacks.
struct busy_thread
{
    milliseconds hold;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};

    static void run(void* arg)
    {
        auto* self    = static_cast<busy_thread*>(arg);
        self->started = true;
        std::this_thread::sleep_for(self->hold);
        self->finished = true;
    }

    explicit busy_thread(milliseconds h) : hold(h)
    {
        if (rte_eal_alarm_set(1, run, this) != 0)
            throw std::runtime_error("no EAL alarm");
        while (!started)
            std::this_thread::yield();
    }
    ~busy_thread()
    {
        while (!finished)
            std::this_thread::sleep_for(milliseconds(1));
    }
};

// An interrupt source of our own, like a driver's link-event socket: an
// eventfd the interrupt thread watches. Its handler takes a while before it
// counts what it read, so a sync that returns before the handler has run
// finds the count unchanged.
class intr_sync_event : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(_fd, 0);
        _handle = rte_intr_instance_alloc(RTE_INTR_INSTANCE_F_PRIVATE);
        ASSERT_NE(_handle, nullptr);
        ASSERT_EQ(rte_intr_fd_set(_handle, _fd), 0);
        ASSERT_EQ(rte_intr_type_set(_handle, RTE_INTR_HANDLE_EXT), 0);
        ASSERT_EQ(rte_intr_callback_register(_handle, on_event, this), 0);
    }
    void TearDown() override
    {
        if (_handle != nullptr) {
            rte_intr_callback_unregister_sync(_handle, on_event, this);
            rte_intr_instance_free(_handle);
        }
        if (_fd >= 0)
            close(_fd);
    }

    void raise_event()
    {
        const uint64_t one = 1;
        ASSERT_EQ(write(_fd, &one, sizeof(one)), ssize_t(sizeof(one)));
    }

    std::atomic<int> handled{0};

private:
    static void on_event(void* arg)
    {
        auto* self     = static_cast<intr_sync_event*>(arg);
        uint64_t count = 0;
        if (read(self->_fd, &count, sizeof(count)) != ssize_t(sizeof(count)))
            return;
        std::this_thread::sleep_for(milliseconds(20));
        self->handled += int(count);
    }

    int _fd                         = -1;
    struct rte_intr_handle* _handle = nullptr;
};

} // namespace

TEST_F(intr_sync_event, event_raised_while_the_thread_is_busy_is_handled_before_the_sync_returns)
{
    const auto guard = finish_guard::for_this_test(60);
    // Let the registration settle, so the thread is idle before it is held.
    ASSERT_TRUE(sync_intr_thread(milliseconds(1000)));
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const int before = handled;
        busy_thread busy(milliseconds(50));
        raise_event();
        EXPECT_TRUE(sync_intr_thread(milliseconds(1000)));
        EXPECT_TRUE(busy.finished);
        EXPECT_EQ(handled, before + 1);
    }
}

TEST(intr_sync, thread_held_past_the_timeout_gives_false_in_time)
{
    const auto guard = finish_guard::for_this_test(60);
    {
        busy_thread busy(milliseconds(300));
        const auto start = steady_clock::now();
        EXPECT_FALSE(sync_intr_thread(milliseconds(50)));
        const auto waited = steady_clock::now() - start;
        EXPECT_GE(waited, milliseconds(50));
        EXPECT_LT(waited, milliseconds(250));
    }
    // The next sync, after the held thread is free again, works on its own.
    EXPECT_TRUE(sync_intr_thread(milliseconds(1000)));
}

}} // namespace ixo::test
