#include "transport/bringup/ctx_settings.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <rte_ether.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace ixo { namespace transport { namespace dpdk {

namespace {

constexpr long long DEFAULT_MTU       = 8000; // without "dpdk_mtu"
constexpr long long DEFAULT_NUM_MBUFS = 1024; // per queue
// The MTU: Ethernet's least, and at most what leaves the receive buffers'
// extra room (158 bytes, dpdk_ctx.cpp) within a 16-bit data room.
constexpr long long MIN_MTU = RTE_ETHER_MIN_MTU;
constexpr long long MAX_MTU = UINT16_MAX - 158;
// Buffers per queue: 256 Ki buffers of a 9000-byte MTU already take over
// 2 GiB of hugepages per pool, and the count times the queues stays 32-bit.
constexpr long long MAX_NUM_MBUFS = 1 << 18;

} // namespace

long long read_setting(
    const device_addr_t& args, const std::string& key, long long def, long long min, long long max)
{
    if (!args.has_key(key))
        return def;
    const std::string text    = args[key];
    const std::string trimmed = boost::algorithm::trim_copy(text);
    // strtoll alone would take "12abc" as 12 and skip leading blanks only.
    bool ok         = !trimmed.empty();
    long long value = 0;
    if (ok) {
        char* end = nullptr;
        errno     = 0;
        value     = std::strtoll(trimmed.c_str(), &end, 10);
        ok        = errno == 0 && end != nullptr && *end == '\0';
    }
    if (!ok || value < min || value > max) {
        const std::string msg = "Invalid " + printable(key) + "=\"" + printable(text)
            + "\": must be an integer in [" + std::to_string(min) + ", " + std::to_string(max) + "]";
        raise_logged<ixo::value_error>(DPDK_LOG, msg);
    }
    return value;
}

pool_settings pool_settings::read(const device_addr_t& dpdk_args)
{
    pool_settings p;
    p.mtu = static_cast<size_t>(read_setting(dpdk_args, "dpdk_mtu", DEFAULT_MTU, MIN_MTU, MAX_MTU));
    p.num_mbufs =
        static_cast<int>(read_setting(dpdk_args, "dpdk_num_mbufs", DEFAULT_NUM_MBUFS, 1, MAX_NUM_MBUFS));
    return p;
}

}}} // namespace ixo::transport::dpdk
