// The process-wide registry that gives every transport adapter a small,
// stable id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ixo { namespace transport {

// Describes one adapter. Equal texts mean the same adapter. Descriptions are
// short-lived values on the caller's stack, never deleted through this base.
class adapter_info
{
public:
    virtual std::string to_string() const = 0;

protected:
    adapter_info()                               = default;
    adapter_info(const adapter_info&)            = default;
    adapter_info& operator=(const adapter_info&) = default;
    ~adapter_info()                              = default;
};

class adapter_ctx
{
public:
    // The registry, created on first use.
    static adapter_ctx& get();

    // The adapter's id: ids start at 1 in registration order and are never
    // reused; registering a known adapter again returns its id.
    size_t register_adapter(const adapter_info& info);

    ~adapter_ctx();
    adapter_ctx(const adapter_ctx&)            = delete;
    adapter_ctx& operator=(const adapter_ctx&) = delete;

private:
    adapter_ctx() = default;

    std::mutex _mutex;
    std::unordered_map<std::string, size_t> _adapter_map;
};

namespace dpdk {

class dpdk_adapter_info final : public adapter_info
{
public:
    explicit dpdk_adapter_info(uint16_t port) : _port(port) {}

    // "DPDK:" and the port id in decimal.
    std::string to_string() const override;

private:
    uint16_t _port;
};

} // namespace dpdk
}} // namespace ixo::transport
