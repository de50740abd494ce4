// The DPDK context's numeric settings, checked against their ranges before
// any use: a value that does not fit is the user's mistake and gets a
// message about the input, not a wrapped count or a crash further on.
#pragma once

#include <ixo/device_addr.hpp>
#include <cstddef>
#include <string>

namespace ixo { namespace transport { namespace dpdk {

// The value of key in args as a decimal integer (blanks around it allowed),
// or def when the key is absent. Logs an error and raises ixo::value_error
// naming the key, the text and the range [min, max] for a text that is no
// decimal integer or lies outside the range.
long long read_setting(
    const device_addr_t& args, const std::string& key, long long def, long long min, long long max);

// The settings the packet-buffer pools are sized by, read once for the
// context and its hugepage check: "dpdk_mtu", the MTU the receive buffers
// are sized for, and "dpdk_num_mbufs", buffers per queue. Raises as
// read_setting does.
struct pool_settings
{
    size_t mtu;
    int num_mbufs;

    static pool_settings read(const device_addr_t& dpdk_args);
};

}}} // namespace ixo::transport::dpdk
