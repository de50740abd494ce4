#include "latency.hpp"

namespace ixo { namespace linktest {

namespace {

// Values below 2 * SUB have a bucket each; above, 64 per power of two.
unsigned bucket_of(uint64_t v)
{
    if (v < 128)
        return static_cast<unsigned>(v);
    const unsigned msb   = 63 - static_cast<unsigned>(__builtin_clzll(v));
    const unsigned shift = msb - 6;
    return (shift + 1) * 64 + static_cast<unsigned>((v >> shift) - 64);
}

uint64_t lower_edge(unsigned b)
{
    if (b < 128)
        return b;
    const unsigned shift = b / 64 - 1;
    return (uint64_t(b % 64) + 64) << shift;
}

} // namespace

void latency::add(uint64_t ns)
{
    ++_buckets[bucket_of(ns)];
    ++_count;
    if (ns > _max)
        _max = ns;
}

void latency::merge(const latency& other)
{
    for (unsigned i = 0; i < BUCKETS; ++i)
        _buckets[i] += other._buckets[i];
    _count += other._count;
    if (other._max > _max)
        _max = other._max;
}

uint64_t latency::quantile(double q) const
{
    if (_count == 0)
        return 0;
    // The sample of rank ceil(q * count), counted from 1.
    uint64_t rank = static_cast<uint64_t>(q * double(_count) + 0.999999);
    if (rank < 1)
        rank = 1;
    uint64_t seen = 0;
    for (unsigned i = 0; i < BUCKETS; ++i) {
        seen += _buckets[i];
        if (seen >= rank)
            return lower_edge(i) < _max ? lower_edge(i) : _max;
    }
    return _max;
}

}} // namespace ixo::linktest
