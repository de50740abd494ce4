// Sleeps that end on time however many signals the thread takes.
#pragma once

#include <chrono>

namespace ixo {

// Sleeps for at least duration, measured on CLOCK_MONOTONIC against a
// deadline fixed at the call. A signal only interrupts the wait, which then
// goes on to the same deadline: unlike a relative sleep restarted from its
// remaining time (std::this_thread::sleep_for, nanosleep), a flood of
// signals cannot stretch it. Zero or negative durations return at once.
void sleep_for_monotonic(std::chrono::nanoseconds duration) noexcept;

} // namespace ixo
