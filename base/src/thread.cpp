#include <ixo/cast.hpp>
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <ixo/utils/thread.hpp>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ixo {

namespace {

// IXO_REALTIME set to a false boolean (as every setting reads it: 0/off/
// false/no, any case, blanks trimmed) keeps every thread on the normal
// scheduler: a busy-polling lcore at SCHED_FIFO can starve the rest of a
// small machine. Any other text is warned about once, with the policy that
// stays in force, and changes nothing.
bool realtime_disabled_by_env()
{
    const char* v = std::getenv("IXO_REALTIME");
    if (v == nullptr)
        return false;
    try {
        return !ixo::cast::from_str<bool>(v);
    } catch (const std::exception& e) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            IXO_LOG_WARNING("IXO",
                "IXO_REALTIME ignored: " << ixo::printable(e.what())
                                         << "; lcore workers stay on realtime scheduling (SCHED_FIFO); "
                                            "0, off, false or no keeps them on the normal scheduler");
        return false;
    }
}

void warn_once(int err)
{
    static std::atomic<bool> warned{false};
    if (warned.exchange(true))
        return;
    char buf[128];
    const char* text = strerror_r(err, buf, sizeof(buf));
    IXO_LOG_WARNING("IXO",
        "Unable to set the thread priority ("
            << text
            << "). Performance may be affected; run as root or grant CAP_SYS_NICE "
               "for realtime scheduling.");
}

} // namespace

int realtime_priority(float priority) noexcept
{
    if (!(priority >= 0.0f && priority <= 1.0f))
        return -1;
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    if (lo < 0 || hi < 0)
        return -1;
    return lo + static_cast<int>(std::lround(priority * float(hi - lo)));
}

bool realtime_enabled() noexcept
{
    return !realtime_disabled_by_env();
}

bool set_thread_priority_safe(float priority, bool realtime) noexcept
{
    if (!(priority >= 0.0f && priority <= 1.0f)) { // also rejects NaN
        warn_once(EINVAL);
        return false;
    }
    if (realtime) {
        if (realtime_disabled_by_env())
            return false;
        const int fifo_priority = realtime_priority(priority);
        if (fifo_priority < 0) {
            warn_once(errno);
            return false;
        }
        sched_param param{};
        param.sched_priority = fifo_priority;
        const int rc         = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (rc != 0) {
            warn_once(rc);
            return false;
        }
        return true;
    }
    // Normal policy: nice 0 for priority 0 down to -20 for priority 1.
    const int nice_value = -static_cast<int>(std::lround(priority * 20.0f));
    const pid_t tid      = static_cast<pid_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) != 0) {
        warn_once(errno);
        return false;
    }
    return true;
}

} // namespace ixo
