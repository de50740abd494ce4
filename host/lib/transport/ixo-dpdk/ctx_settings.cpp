/*
 * Turns text from the device arguments into range-checked integers. The general reader gets its
 * key, default and bounds from the caller, and the MTU reader only supplies these; bad text leaves
 * as a logged ixo::value_error, so a caller sees either the default or a number within the range.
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
#include <rte_ether.h>

namespace ixo { namespace transport { namespace dpdk {

long long read_setting(
    const device_addr_t& args, const std::string& key, long long def, long long min, long long max)
{
    // The default is returned without a range check.
    if (!args.has_key(key))
        return def;
    const std::string text = args[key];
    const std::string trimmed = boost::algorithm::trim_copy(text);
    // strtoll alone would take "12abc" as 12 and skip leading blanks only.
    bool ok         = !trimmed.empty();
    long long value = 0;
    if (ok) {
        char* end = nullptr;
        errno     = 0;
        value     = std::strtoll(trimmed.c_str(), &end, 10);
        // strtoll clamps an overflowing number and tells of it only through errno, hence the reset
        // above; "0x10" stops at the x and fails.
        ok        = errno == 0 && end != nullptr && *end == '\0';
    }
    if (!ok || value < min || value > max) {
        const std::string msg = "Invalid " + printable(key) + "=\"" + printable(text) + "\": must be an integer in ["
                                + std::to_string(min) + ", " + std::to_string(max) + "]";
        raise_logged<ixo::value_error>(DPDK_LOG, msg);
    }
    return value;
}

size_t read_mtu_setting(const device_addr_t& dpdk_args)
{
    constexpr long long DEFAULT_MTU = 8000; // the links' default frame size fits
    constexpr long long MIN_MTU     = RTE_ETHER_MIN_MTU;
    // 65535 - 158 = 65377 is the largest value accepted.
    constexpr long long MAX_MTU     = UINT16_MAX - 158;
    return static_cast<size_t>(read_setting(dpdk_args, "dpdk_mtu", DEFAULT_MTU, MIN_MTU, MAX_MTU));
}

}}} // namespace ixo::transport::dpdk
