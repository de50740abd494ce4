#include "utils/pathslib.hpp"
#include <wordexp.h>

namespace ixo {

std::string path_expandvars(const std::string& path)
{
    if (path.empty())
        return path;
    wordexp_t p{};
    // WRDE_NOCMD: a path must never run a command through $(...) or `...`.
    const int rc    = wordexp(path.c_str(), &p, WRDE_NOCMD);
    std::string out = path;
    if (rc == 0 && p.we_wordc > 0 && p.we_wordv[0] != nullptr)
        out = p.we_wordv[0];
    // On other failures wordexp has released its storage itself.
    if (rc == 0 || rc == WRDE_NOSPACE)
        wordfree(&p);
    return out;
}

} // namespace ixo
