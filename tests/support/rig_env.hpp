// What a program inside the test rig (tests/rig) reads of its environment:
// the ready file that shows the kernel ends of the taps are configured
// (IXO_RIG_READY), and the kernel address becoming usable.
#pragma once

#include "wait_until.hpp"
#include <string>

namespace ixo { namespace test {

// Waits for the rig's ready file, when the program runs in a rig (without
// one there is nothing to wait for); false on timeout.
bool wait_rig_ready(int timeout_ms);

// Waits until a UDP socket can bind addr (its duplicate address detection
// is done); false on timeout.
bool wait_bindable(const std::string& addr, int timeout_ms);

}} // namespace ixo::test
