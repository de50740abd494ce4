#include <ixo/utils/sleep.hpp>
#include <cerrno>
#include <ctime>

namespace ixo {

void sleep_for_monotonic(std::chrono::nanoseconds duration) noexcept
{
    constexpr long ns_per_s = 1000000000L;
    if (duration.count() <= 0)
        return;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
    deadline.tv_sec += static_cast<time_t>(secs.count());
    deadline.tv_nsec += static_cast<long>((duration - secs).count());
    if (deadline.tv_nsec >= ns_per_s) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= ns_per_s;
    }
    // clock_nanosleep returns the error number itself; with an absolute
    // deadline a retry after EINTR waits only for what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace ixo
