// Waiting for the EAL interrupt thread to handle what is pending for it.
#pragma once

#include <chrono>

namespace ixo { namespace transport { namespace dpdk {

// Returns once the EAL interrupt thread has handled every interrupt source
// that was ready when the call began (true), or after timeout (false).
//
// With link-state interrupts, ethdev's link state is what that thread last
// stored, so it lags the device by whatever events the thread has not yet
// handled: read after this returns true, it is at least as new as the call.
// The wait goes through chained EAL alarms, whose callbacks run in the same
// thread as the interrupt handlers. Returns false at once when no alarm can
// be set. Takes a few tens of milliseconds. Not for use from the interrupt
// thread itself.
bool sync_intr_thread(std::chrono::milliseconds timeout);

}}} // namespace ixo::transport::dpdk
