#include "rig_env.hpp"
#include "kernel_peer.hpp"
#include <ixo/utils/sleep.hpp>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <exception>

namespace ixo { namespace test {

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ixo::sleep_for_monotonic(std::chrono::milliseconds(1));
    }
    return true;
}

bool wait_rig_ready(int timeout_ms)
{
    const char* ready_file = std::getenv("IXO_RIG_READY");
    return ready_file == nullptr
           || wait_until([&] { return ::access(ready_file, F_OK) == 0; }, timeout_ms);
}

bool wait_bindable(const std::string& addr, int timeout_ms)
{
    return wait_until(
        [&] {
            try {
                kernel_udp_socket probe(addr);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        timeout_ms);
}

}} // namespace ixo::test
