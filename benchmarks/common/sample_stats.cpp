#include "common/sample_stats.hpp"
#include <algorithm>
#include <cmath>

namespace ixo { namespace bench {

namespace {

double nearest_rank(const std::vector<double>& sorted, double fraction)
{
    // Rank ceil(fraction * n), 1-based.
    const double rank  = std::ceil(fraction * static_cast<double>(sorted.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

} // namespace

percentiles compute_percentiles(std::vector<double>& samples)
{
    percentiles p;
    if (samples.empty())
        return p;
    std::sort(samples.begin(), samples.end());
    p.p50   = nearest_rank(samples, 0.50);
    p.p99   = nearest_rank(samples, 0.99);
    p.max   = samples.back();
    p.count = samples.size();
    return p;
}

// Takes a copy, so the caller's order survives. {1, 2, 4, 10} gives 3, the mean of the middle two,
// where the nearest-rank p50 gives 2.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}} // namespace ixo::bench
