// Logs an error and raises an exception carrying the same text.
#pragma once

#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <string>

namespace ixo { namespace transport { namespace dpdk {

// Logs text at error level under component, then raises E with prefix
// followed by text ("DPDK: " unless given).
template <typename E = ixo::runtime_error>
[[noreturn]] void raise_logged(const char* component, const std::string& text, const char* prefix = "DPDK: ")
{
    IXO_LOG_ERROR(component, text);
    throw E(prefix + text);
}

}}} // namespace ixo::transport::dpdk
