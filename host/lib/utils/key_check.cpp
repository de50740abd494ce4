#include "utils/key_check.hpp"
#include <ixo/log.hpp>
#include <algorithm>

namespace ixo { namespace prefs {

namespace {

// Optimal string alignment distance.
size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::string nearest_key(const std::string& key, const std::vector<std::string>& known)
{
    const size_t reach = std::max<size_t>(2, key.size() / 3);
    std::string best;
    size_t best_distance = reach + 1;
    for (const std::string& candidate : known) {
        const size_t distance = edit_distance(key, candidate);
        if (distance < best_distance) {
            best          = candidate;
            best_distance = distance;
        }
    }
    return best;
}

void warn_unknown_keys(const device_addr_t& args,
    const std::vector<std::string>& known,
    const std::string& prefix,
    std::set<std::string>& warned)
{
    for (const auto& kv : args) {
        const std::string& key = kv.first;
        if (key.compare(0, prefix.size(), prefix) != 0
            || std::find(known.begin(), known.end(), key) != known.end()
            || !warned.insert(key).second)
            continue;
        const std::string nearest = nearest_key(key, known);
        IXO_LOG_WARNING("PREFS", "Unknown setting " << key << "=" << kv.second << " is ignored"
                                     << (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
    }
}

}} // namespace ixo::prefs
