// Thread scheduling helpers.
#pragma once

namespace ixo {

// Raises the calling thread's priority: with realtime, SCHED_FIFO at a
// priority scaled from 0..1 (priority) over the policy's range; otherwise a
// nice value. Warns once per process when it cannot; never throws.
// Returns whether the change took effect.
bool set_thread_priority_safe(float priority = 0.5, bool realtime = true) noexcept;

// The SCHED_FIFO priority set_thread_priority_safe asks for with realtime;
// -1 when the priority is outside 0..1 or the policy has no range.
int realtime_priority(float priority) noexcept;

// Whether set_thread_priority_safe uses realtime scheduling when asked to:
// false when IXO_REALTIME is a false boolean (0, off, false, no).
bool realtime_enabled() noexcept;

} // namespace ixo
