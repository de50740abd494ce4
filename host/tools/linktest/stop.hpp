// Ctrl-C (SIGINT) and SIGTERM end any mode with its summary: the first one
// sets the stop flag that every loop reads and ends the transport's waits
// (its ARP wait at attach); a second one ends the process at once.
#pragma once

#include <atomic>

namespace ixo { namespace transport { namespace dpdk {
class context;
}}} // namespace ixo::transport::dpdk

namespace ixo { namespace linktest {

void install_stop_signals();
// The context whose waits a signal ends (null: none).
void stop_ends_waits_of(transport::dpdk::context* ctx);
const std::atomic<bool>& stop_requested();

}} // namespace ixo::linktest
