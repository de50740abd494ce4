// Turns the merged DPDK arguments into the EAL's argument vector.
#pragma once

#include <ixo/device_addr.hpp>
#include <string>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// The argument vector for rte_eal_init, program name first. Owns its texts;
// argv() points into them and stays valid while this object lives.
class eal_args
{
public:
    // Builds the vector from the key table. Raises ixo::value_error when the
    // texts do not fit the 4096-byte argument buffer.
    static eal_args make(const device_addr_t& dpdk_args);

    const std::vector<std::string>& items() const { return _items; }
    int argc() const { return static_cast<int>(_argv.size()); }
    char** argv() { return _argv.data(); }

private:
    std::vector<std::string> _items;
    std::vector<char> _buf;
    std::vector<char*> _argv;
};

}}} // namespace ixo::transport::dpdk
