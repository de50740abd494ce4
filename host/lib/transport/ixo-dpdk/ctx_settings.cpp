/*
 * Turns one textual device argument into a range-checked integer; malformed and out-of-range texts
 * share a single error path that quotes the text untrimmed.
 */
#include "transport/ixo-dpdk/ctx_settings.hpp"
#include "transport/ixo-dpdk/log_component.hpp"
#include "transport/ixo-dpdk/raise_logged.hpp"
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstdlib>

namespace ixo { namespace transport { namespace dpdk {

long long read_setting(
    const device_addr_t& args, const std::string& key, long long def, long long min, long long max)
{
    // The default skips the range check below, so callers must pass one that already fits.
    if (!args.has_key(key))
        return def;
    const std::string text = args[key];
    const std::string trimmed = boost::algorithm::trim_copy(text);
    // strtoll alone would take "12abc" as 12 and skip leading blanks only.
    bool ok         = !trimmed.empty();
    long long value = 0;
    if (ok) {
        char* end = nullptr;
        // strtoll leaves errno untouched on success, so a stale error would refuse a good value.
        errno     = 0;
        value     = std::strtoll(trimmed.c_str(), &end, 10);
        // Overflow shows in errno; "1e3" stops at the "e", so *end is not the terminator and it is
        // refused.
        ok        = errno == 0 && end != nullptr && *end == '\0';
    }
    if (!ok || value < min || value > max) {
        const std::string msg = "Invalid " + printable(key) + "=\"" + printable(text) + "\": must be an integer in ["
                                + std::to_string(min) + ", " + std::to_string(max) + "]";
        raise_logged<ixo::value_error>(DPDK_LOG, msg);
    }
    return value;
}

}}} // namespace ixo::transport::dpdk
