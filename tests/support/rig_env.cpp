#include "rig_env.hpp"
#include "kernel_peer.hpp"
#include <unistd.h>
#include <cstdlib>
#include <exception>

namespace ixo { namespace test {

bool wait_rig_ready(int timeout_ms)
{
    const char* ready_file = std::getenv("IXO_RIG_READY");
    return ready_file == nullptr || wait_until([&] { return ::access(ready_file, F_OK) == 0; }, timeout_ms);
}

bool wait_bindable(const std::string& addr, int timeout_ms)
{
    return wait_until(
        [&] {
            try {
                kernel_udp_socket probe(addr);
                return true;
            } catch (const std::exception&) {
                // Any failure counts as not yet, so a malformed address also runs into the
                // timeout.
                return false;
            }
        },
        timeout_ms);
}

}} // namespace ixo::test
