/*
 * Turns a configuration word into a bool by comparing a trimmed, lower-case copy with fixed words;
 * " YES " gives true, and empty text raises value_error.
 */
#include <ixo/cast.hpp>
#include <ixo/exception.hpp>
#include <boost/algorithm/string.hpp>

namespace ixo { namespace cast {

template <>
bool from_str<bool>(const std::string& val)
{
    const std::string text = boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(val));
    if (text == "true" || text == "yes" || text == "on" || text == "1")
        return true;
    if (text == "false" || text == "no" || text == "off" || text == "0")
        return false;
    throw ixo::value_error("Invalid boolean value: \"" + val + "\"");
}

}} // namespace ixo::cast
