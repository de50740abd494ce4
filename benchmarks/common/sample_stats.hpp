// Percentiles over latency samples: Google Benchmark reports means only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ixo { namespace bench {

struct percentiles
{
    double p50   = 0;
    double p99   = 0;
    double max   = 0;
    size_t count = 0;
};

// Nearest-rank percentiles; sorts samples. All zero when there are none.
percentiles compute_percentiles(std::vector<double>& samples);

// Median of a few values (the median of rounds); 0 when empty.
double median(std::vector<double> values);

}} // namespace ixo::bench
