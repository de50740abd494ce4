// What arrived of one stream, datagram by datagram: lost numbers are those
// never seen, a number seen again is a duplicate, one below the highest
// seen so far a reordered datagram, a payload whose check fails damaged
// (and not lost: its number arrived).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ixo { namespace linktest {

struct counts
{
    uint64_t received   = 0; // every datagram of the stream that arrived, whatever its state
    uint64_t lost       = 0; // numbers never seen (so far: below the highest seen)
    uint64_t reordered  = 0; // first seen after a higher number
    uint64_t duplicated = 0; // seen before
    uint64_t damaged    = 0; // check or size wrong
};

class tally
{
public:
    // Numbers are told apart within a window this far below the highest
    // one seen (2^22 = 40 s of reordering at 100 000 datagrams/s); a
    // number below it is taken as reordered.
    static constexpr uint64_t WINDOW = uint64_t(1) << 22;

    tally();
    void intact(uint64_t seq);
    // A damaged datagram whose header may be wrong too: its number counts
    // as seen only when it is a plausible one (within the window).
    void damaged(uint64_t seq);
    // The sender's total, when known: numbers up to it never seen are lost.
    void finish(uint64_t total);
    counts now() const;
    // The highest number seen + 1 (0 before any).
    uint64_t next() const { return _next; }

private:
    // false: seen before.
    bool _see(uint64_t seq);
    void _advance(uint64_t new_base);

    std::vector<uint64_t> _bits; // seq % WINDOW, for seq in [_base, _next)
    uint64_t _base    = 0;
    uint64_t _next    = 0;
    uint64_t _pending = 0; // unseen numbers in [_base, _next)
    counts _c;
};

}} // namespace ixo::linktest
