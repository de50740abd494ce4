/*
 * Builds the text of a failed assertion by plain appends, ending in a newline, for
 * IXO_ASSERT_THROW to throw.
 */
#include <ixo/assert.hpp>

namespace ixo { namespace _assert {

std::string compose(const char* condition, const char* function, const char* file, unsigned line)
{
    std::string out;
    out.reserve(64);
    out += condition;
    out += "\n  in ";
    out += function;
    out += "\n  at ";
    out += file;
    out += ":";
    out += std::to_string(line);
    out += "\n";
    return out;
}

}} // namespace ixo::_assert
