/*
 * Numbers adapters by their text, so separate descriptions of one DPDK port share an id.
 */
#include "transport/adapter.hpp"

namespace ixo { namespace transport {

adapter_ctx& adapter_ctx::get()
{
    static adapter_ctx ctx;
    return ctx;
}

size_t adapter_ctx::register_adapter(const adapter_info& info)
{
    // Held across lookup and insertion, so two threads registering the same text get one id.
    std::lock_guard<std::mutex> lock(_mutex);
    const std::string key = info.to_string();
    const auto found      = _adapter_map.find(key);
    if (found != _adapter_map.end())
        return found->second;
    // Entries stay until destruction, so size plus one is unused: after two adapters, the next
    // gets 3.
    const size_t id = _adapter_map.size() + 1;
    _adapter_map.emplace(key, id);
    return id;
}

adapter_ctx::~adapter_ctx()
{
    _adapter_map.clear();
}

namespace dpdk {

std::string dpdk_adapter_info::to_string() const
{
    return "DPDK:" + std::to_string(_port);
}

} // namespace dpdk
}} // namespace ixo::transport
