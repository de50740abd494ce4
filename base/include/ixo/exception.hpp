// Exception classes shared by every layer of the transport.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ixo {

// Root of the library's exceptions. what() returns exactly the message given.
struct exception : std::runtime_error
{
    explicit exception(const std::string& what);
    // A number per class, stable across releases, for callers that log or map errors.
    virtual unsigned code() const = 0;
    // A heap copy of the exception with its dynamic type (caller owns it).
    virtual exception* dynamic_clone() const = 0;
    // Throws a copy of this exception with its dynamic type.
    virtual void dynamic_throw() const = 0;
};

#define IXO_DECLARE_EXCEPTION(name, base)                                                                    \
    struct name : base                                                                                       \
    {                                                                                                        \
        explicit name(const std::string& what);                                                              \
        unsigned code() const override;                                                                      \
        name* dynamic_clone() const override;                                                                \
        void dynamic_throw() const override;                                                                 \
    };

IXO_DECLARE_EXCEPTION(runtime_error, exception)
IXO_DECLARE_EXCEPTION(assertion_error, exception)
IXO_DECLARE_EXCEPTION(lookup_error, exception)
IXO_DECLARE_EXCEPTION(key_error, exception)
IXO_DECLARE_EXCEPTION(value_error, exception)
IXO_DECLARE_EXCEPTION(io_error, exception)
IXO_DECLARE_EXCEPTION(not_implemented_error, exception)

#undef IXO_DECLARE_EXCEPTION

// Raises error with cause attached as its nested exception, as
// std::throw_with_nested does: a handler for error's type catches it and reads
// the same what(); std::rethrow_if_nested yields the cause, an
// ixo::runtime_error holding cause's text, which what_with_causes prints.
template <typename E>
[[noreturn]] void throw_with_cause(const E& error, const std::string& cause)
{
    try {
        throw runtime_error(cause);
    } catch (...) {
        std::throw_with_nested(error);
    }
}

// The text of e, then that of each nested cause in turn (outermost first),
// each after separator: "DPDK: Could not reach host: No ARP answer from ...".
// A nested object that is no std::exception reads "unknown exception".
std::string what_with_causes(const std::exception& e, const std::string& separator = ": ");

} // namespace ixo
