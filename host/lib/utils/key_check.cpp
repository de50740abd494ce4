#include "utils/key_check.hpp"
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <algorithm>

namespace ixo { namespace prefs {

namespace {

// Selects the DPDK preference section: known to every program that reads one.
constexpr const char* SECTION_SELECTOR = "use_dpdk";

// Optimal string alignment distance, in three rows of the table kept from
// call to call; any distance above limit is given as limit + 1, as soon as a
// row shows that it cannot come back within it.
size_t edit_distance(const std::string& a, const std::string& b, size_t limit)
{
    thread_local std::vector<size_t> before, prev, cur;
    const size_t m = b.size();
    before.assign(m + 1, 0);
    prev.resize(m + 1);
    cur.resize(m + 1);
    for (size_t j = 0; j <= m; ++j)
        prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0]          = i;
        size_t row_best = cur[0];
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j]            = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                cur[j] = std::min(cur[j], before[j - 2] + 1);
            row_best = std::min(row_best, cur[j]);
        }
        // A swap reaches back two rows: both must be past the limit.
        const size_t prev_best = *std::min_element(prev.begin(), prev.end());
        if (row_best > limit && prev_best > limit)
            return limit + 1;
        std::swap(before, prev);
        std::swap(prev, cur);
    }
    return std::min(prev[m], limit + 1);
}

// key without a device group's suffix [N].
std::string without_group(const std::string& key)
{
    if (key.size() < 3 || key.back() != ']')
        return key;
    const size_t open = key.rfind('[');
    if (open == std::string::npos || open == 0 || open + 2 >= key.size())
        return key;
    for (size_t i = open + 1; i + 1 < key.size(); ++i)
        if (key[i] < '0' || key[i] > '9')
            return key;
    return key.substr(0, open);
}

} // namespace

std::string nearest_key(const std::string& key, const std::vector<std::string>& known)
{
    const size_t reach = std::max<size_t>(2, key.size() / 3);
    std::string best;
    size_t best_distance = reach + 1;
    for (const std::string& candidate : known) {
        // The distance is at least the difference in length.
        const size_t gap = std::max(key.size(), candidate.size()) - std::min(key.size(), candidate.size());
        if (gap >= best_distance)
            continue;
        const size_t distance = edit_distance(key, candidate, best_distance - 1);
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
    std::vector<std::string> candidates = known;
    candidates.emplace_back(SECTION_SELECTOR);
    for (const auto& kv : args) {
        const std::string key = without_group(kv.first);
        if (std::find(candidates.begin(), candidates.end(), key) != candidates.end()
            || warned.count(key) != 0)
            continue;
        const bool ours           = key.compare(0, prefix.size(), prefix) == 0;
        const std::string nearest = nearest_key(key, candidates);
        if (!ours && nearest.empty())
            continue;
        warned.insert(key);
        IXO_LOG_WARNING("PREFS",
            "Unknown setting " << printable(kv.first) << "=" << printable(kv.second) << " is ignored"
                               << (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
    }
}

}} // namespace ixo::prefs
