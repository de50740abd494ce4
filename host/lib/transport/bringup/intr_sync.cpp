#include "transport/bringup/intr_sync.hpp"
#include <rte_alarm.h>
#include <condition_variable>
#include <mutex>

namespace ixo { namespace transport { namespace dpdk {

namespace {

// The thread works in passes, each over the sources that were ready when it
// began. The first round may run in a pass that began before the call;
// the second runs in a later pass, which began after the call and so handles
// every source ready then; the third runs after that pass has ended.
constexpr int SYNC_ROUNDS = 3;
// The first round only has to come after the call.
constexpr uint64_t FIRST_ROUND_US = 1;
// The alarm handler runs every alarm that is due before it returns, a due
// round set from the round before included: each round is set this far
// ahead, beyond what the thread is likely to be preempted for in between,
// so that it falls into a later pass.
constexpr uint64_t NEXT_ROUND_US = 10000;

struct sync_state
{
    std::mutex mutex;
    std::condition_variable done;
    int rounds_left = SYNC_ROUNDS;
    bool abandoned  = false; // the wait is over unfinished: set no more rounds
};

void sync_round(void* arg)
{
    auto* state = static_cast<sync_state*>(arg);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->abandoned || state->rounds_left == 0)
        return;
    --state->rounds_left;
    if (state->rounds_left > 0 && rte_eal_alarm_set(NEXT_ROUND_US, sync_round, state) == 0)
        return;
    state->abandoned = state->rounds_left > 0;
    state->done.notify_all();
}

} // namespace

bool sync_intr_thread(std::chrono::milliseconds timeout)
{
    sync_state state;
    if (rte_eal_alarm_set(FIRST_ROUND_US, sync_round, &state) != 0)
        return false;
    bool synced;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.done.wait_for(lock, timeout, [&] { return state.rounds_left == 0 || state.abandoned; });
        synced          = state.rounds_left == 0;
        state.abandoned = true;
    }
    // A round set before abandoned was seen is still listed or running; the
    // cancel removes it or waits for it, so nothing refers to state after.
    if (!synced)
        rte_eal_alarm_cancel(sync_round, &state);
    return synced;
}

}}} // namespace ixo::transport::dpdk
