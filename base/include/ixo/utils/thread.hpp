// Thread scheduling helpers.
#pragma once

namespace ixo {

// Raises the calling thread's priority: with realtime, SCHED_FIFO at a
// priority scaled from 0..1 (priority) over the policy's range; otherwise a
// nice value. Warns once per process when it cannot; never throws.
// Returns whether the change took effect.
bool set_thread_priority_safe(float priority = 0.5, bool realtime = true) noexcept;

} // namespace ixo
