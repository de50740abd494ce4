// Conversions from configuration text.
#pragma once

#include <string>

namespace ixo { namespace cast {

// Converts text to T. The bool form accepts true/false, yes/no, on/off, 1/0
// (any letter case, blanks trimmed) and raises ixo::value_error naming the text otherwise.
template <typename T>
T from_str(const std::string& val);

template <>
bool from_str<bool>(const std::string& val);

}} // namespace ixo::cast
