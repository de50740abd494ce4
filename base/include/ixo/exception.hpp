// Exception classes shared by every layer of the transport.
#pragma once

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

#define IXO_DECLARE_EXCEPTION(name, base)                   \
    struct name : base                                      \
    {                                                       \
        explicit name(const std::string& what);             \
        unsigned code() const override;                     \
        name* dynamic_clone() const override;               \
        void dynamic_throw() const override;                \
    };

IXO_DECLARE_EXCEPTION(runtime_error, exception)
IXO_DECLARE_EXCEPTION(assertion_error, exception)
IXO_DECLARE_EXCEPTION(lookup_error, exception)
IXO_DECLARE_EXCEPTION(key_error, exception)
IXO_DECLARE_EXCEPTION(value_error, exception)
IXO_DECLARE_EXCEPTION(io_error, exception)
IXO_DECLARE_EXCEPTION(not_implemented_error, exception)

#undef IXO_DECLARE_EXCEPTION

} // namespace ixo
