// The client ids of an I/O service: handed out in turn, skipping taken
// ones and wrapping from 65535 to 0, never given back, at most a bound over
// the pool's lifetime (ring names hold the id). Not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

namespace ixo { namespace transport { namespace dpdk {

class client_id_pool
{
public:
    // next: the first candidate; taken: ids that count as handed out.
    explicit client_id_pool(size_t max, uint16_t next = 0, std::set<uint16_t> taken = {})
        : _max(max)
        , _next(next)
        , _taken(std::move(taken))
    {}

    size_t size() const { return _taken.size(); }

    // Stores a fresh id in id; false (nothing handed out) once max ids
    // have been.
    bool take(uint16_t& id)
    {
        if (_taken.size() >= _max)
            return false;
        uint16_t candidate = _next++;
        while (_taken.count(candidate) != 0) {
            ++candidate;
            _next = static_cast<uint16_t>(candidate + 1);
        }
        _taken.insert(candidate);
        id = candidate;
        return true;
    }

private:
    size_t _max;
    uint16_t _next;
    std::set<uint16_t> _taken;
};

}}} // namespace ixo::transport::dpdk
