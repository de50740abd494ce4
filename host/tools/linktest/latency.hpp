// Latency samples as a log-linear histogram: 64 buckets per power of two
// (within 1.6 % of the sample), so that any run length costs the same
// memory and a percentile is one pass over the buckets.
#pragma once

#include <array>
#include <cstdint>

namespace ixo { namespace linktest {

class latency
{
public:
    void add(uint64_t ns);
    void merge(const latency& other);
    void clear() { *this = latency(); }
    uint64_t count() const { return _count; }
    // The q-quantile (0..1) in ns, the lower edge of its bucket; 0 when empty.
    uint64_t quantile(double q) const;
    uint64_t max() const { return _max; }

private:
    static constexpr unsigned SUB     = 64;
    static constexpr unsigned BUCKETS = SUB * 60; // up to 2^64 ns
    std::array<uint64_t, BUCKETS> _buckets{};
    uint64_t _count = 0;
    uint64_t _max   = 0;
};

}} // namespace ixo::linktest
