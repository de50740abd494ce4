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

// "dpdk_mtu", the MTU of every port: 8000 when absent; read_setting's error
// outside Ethernet's least MTU up to what leaves the receive buffers' extra
// room within a 16-bit data room.
size_t read_mtu_setting(const device_addr_t& dpdk_args);

}}} // namespace ixo::transport::dpdk
