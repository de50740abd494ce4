// Assertion checks that raise ixo::assertion_error instead of aborting.
#pragma once

#include <ixo/exception.hpp>
#include <string>

namespace ixo { namespace _assert {

// Composes "<condition>\n  in <function>\n  at <file>:<line>\n".
std::string compose(const char* condition, const char* function, const char* file, unsigned line);

}} // namespace ixo::_assert

// Raises ixo::assertion_error naming the condition, the enclosing function
// (unqualified, as __func__ gives it), the file and the line.
#define IXO_ASSERT_THROW(condition)                                                                          \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            throw ::ixo::assertion_error(::ixo::_assert::compose(#condition, __func__, __FILE__, __LINE__)); \
        }                                                                                                    \
    } while (0)
