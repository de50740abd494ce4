// Text from a user (a key, a value, a path) made safe to quote in a log
// line: control characters would otherwise act on the terminal that shows
// the log ("\e[2J" clears it) or break the line in two.
#pragma once

#include <string>

namespace ixo {

// text with every control character written as \xHH (two lower-case hex
// digits): the C0 controls, DEL, the C1 controls (U+0080 to U+009F) and any
// byte that is not part of valid UTF-8. Printable ASCII, valid UTF-8 and
// the backslash itself are kept as they are, so ordinary text reads the same.
std::string printable(const std::string& text);

} // namespace ixo
