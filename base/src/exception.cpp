/*
 * Implements the exception classes and prints a chain of nested exceptions as one text. A macro
 * defines the same four members for each concrete class, differing in name and code, while the
 * constructors hand the message down to std::runtime_error, which keeps it. what_with_causes
 * starts from the outer message, and append_causes adds the rest by rethrowing one nested cause at
 * a time.
 */
#include <ixo/exception.hpp>

namespace ixo {

exception::exception(const std::string& what) : std::runtime_error(what) {}

// Each class keeps its own stable code; the numbers are part of the interface
// for callers that map errors and must not be renumbered.
#define IXO_DEFINE_EXCEPTION(name, base, number)                                                             \
    name::name(const std::string& what) : base(what) {}                                                      \
    unsigned name::code() const                                                                              \
    {                                                                                                        \
        return number;                                                                                       \
    }                                                                                                        \
    name* name::dynamic_clone() const                                                                        \
    {                                                                                                        \
        return new name(*this);                                                                              \
    }                                                                                                        \
    void name::dynamic_throw() const                                                                         \
    {                                                                                                        \
        throw *this;                                                                                         \
    }

// Both copies are made by the static type of *this, so each class needs its own expansion; an
// inherited version would produce the base type.
IXO_DEFINE_EXCEPTION(runtime_error, exception, 1)
IXO_DEFINE_EXCEPTION(assertion_error, exception, 2)
IXO_DEFINE_EXCEPTION(lookup_error, exception, 3)
IXO_DEFINE_EXCEPTION(key_error, exception, 4)
IXO_DEFINE_EXCEPTION(value_error, exception, 5)
IXO_DEFINE_EXCEPTION(io_error, exception, 6)
IXO_DEFINE_EXCEPTION(not_implemented_error, exception, 7)

#undef IXO_DEFINE_EXCEPTION

namespace {

// Appends the nested cause of e and, inside its handler (where the caught
// object is sure to live), the causes below it.
void append_causes(const std::exception& e, const std::string& separator, std::string& text)
{
    try {
        // Does nothing when e carries no nested exception, so the recursion ends here.
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        text += separator;
        text += cause.what();
        append_causes(cause, separator, text);
    } catch (...) {
        // An object of unknown type cannot be followed further, so the chain stops with this text.
        text += separator;
        text += "unknown exception";
    }
}

} // namespace

std::string what_with_causes(const std::exception& e, const std::string& separator)
{
    // With messages A, B and C from outermost to innermost and separator ": ", the result is "A:
    // B: C".
    std::string text = e.what();
    append_causes(e, separator, text);
    return text;
}

} // namespace ixo
