#include "tally.hpp"

namespace ixo { namespace linktest {

tally::tally() : _bits(WINDOW / 64, 0) {}

void tally::_advance(uint64_t new_base)
{
    // Numbers leaving the window unseen are lost for good. Called with
    // _next already past the newest number, which is not marked yet.
    if (new_base - _base >= WINDOW) {
        // Every number of the old window is below new_base; of the new
        // window's, all but the newest are unseen and stay pending.
        const uint64_t keep = _next - 1 - new_base;
        _c.lost += _pending - keep;
        _pending = keep;
        std::fill(_bits.begin(), _bits.end(), 0);
        _base = new_base;
        return;
    }
    for (; _base < new_base; ++_base) {
        uint64_t& word     = _bits[(_base % WINDOW) / 64];
        const uint64_t bit = uint64_t(1) << (_base % 64);
        if ((word & bit) == 0) {
            ++_c.lost;
            --_pending;
        }
        word &= ~bit;
    }
}

bool tally::_see(uint64_t seq)
{
    if (seq < _base) {
        ++_c.reordered; // too late to tell: it left the window unseen, or is a duplicate
        return true;
    }
    if (seq >= _next) {
        _pending += seq - _next; // the numbers skipped
        _next = seq + 1;
        if (_next > _base + WINDOW)
            _advance(_next - WINDOW);
    } else {
        const uint64_t word = _bits[(seq % WINDOW) / 64];
        if (word & (uint64_t(1) << (seq % 64))) {
            ++_c.duplicated;
            return false;
        }
        ++_c.reordered;
        --_pending;
    }
    _bits[(seq % WINDOW) / 64] |= uint64_t(1) << (seq % 64);
    return true;
}

void tally::intact(uint64_t seq)
{
    ++_c.received;
    _see(seq);
}

void tally::damaged(uint64_t seq)
{
    ++_c.received;
    ++_c.damaged;
    if (seq < _next + WINDOW)
        _see(seq);
}

void tally::finish(uint64_t total)
{
    if (total > _next) {
        _pending += total - _next;
        _next = total;
    }
}

counts tally::now() const
{
    counts c = _c;
    c.lost += _pending;
    return c;
}

}} // namespace ixo::linktest
