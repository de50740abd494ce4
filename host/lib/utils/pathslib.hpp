// Shell-style expansion of a path.
#pragma once

#include <string>

namespace ixo {

// Expands a path like a shell word ($NAME, ${NAME}, a leading ~, quotes),
// without command substitution. Returns the first word of the expansion, or
// the input unchanged when the expansion fails, is refused or gives no word.
std::string path_expandvars(const std::string& path);

} // namespace ixo
