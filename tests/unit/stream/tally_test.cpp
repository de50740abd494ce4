// The link test's accounting of a stream: what counts as lost, reordered,
// duplicated and damaged, and its latency percentiles.
#include "datagram.hpp"
#include "latency.hpp"
#include "tally.hpp"
#include <gtest/gtest.h>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ixo { namespace linktest {

namespace {

counts after(std::initializer_list<int64_t> arrivals, uint64_t total = 0)
{
    tally t;
    for (int64_t seq : arrivals) {
        if (seq < 0)
            t.damaged(uint64_t(-seq - 1)); // -1 - n: number n, damaged
        else
            t.intact(uint64_t(seq));
    }
    if (total > 0)
        t.finish(total);
    return t.now();
}

void expect_counts(const counts& c,
    uint64_t received,
    uint64_t lost,
    uint64_t reordered,
    uint64_t duplicated,
    uint64_t damaged)
{
    EXPECT_EQ(c.received, received);
    EXPECT_EQ(c.lost, lost);
    EXPECT_EQ(c.reordered, reordered);
    EXPECT_EQ(c.duplicated, duplicated);
    EXPECT_EQ(c.damaged, damaged);
}

} // namespace

// Each kind of arrival counted as itself and never as loss; a number that
// never came is lost, also at the tail once the sender's total is known.
TEST(stream_tally, each_arrival_is_counted_as_what_it_is)
{
    struct
    {
        const char* name;
        std::initializer_list<int64_t> arrivals;
        uint64_t total;
        uint64_t received, lost, reordered, duplicated, damaged;
    } cases[] = {
        {"in order", {0, 1, 2, 3}, 4, 4, 0, 0, 0, 0},
        {"a gap", {0, 1, 3}, 4, 3, 1, 0, 0, 0},
        {"the tail", {0, 1}, 4, 2, 2, 0, 0, 0},
        {"none came", {}, 3, 0, 3, 0, 0, 0},
        {"swapped", {0, 2, 1, 3}, 4, 4, 0, 1, 0, 0},
        {"twice", {0, 1, 1, 2}, 3, 4, 0, 0, 1, 0},
        {"late and again", {0, 2, 1, 1}, 3, 4, 0, 1, 1, 0},
        {"damaged in place", {0, -2, 2}, 3, 3, 0, 0, 0, 1},
        {"first ones lost", {2, 3}, 4, 2, 2, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_counts(after(c.arrivals, c.total), c.received, c.lost, c.reordered, c.duplicated, c.damaged);
    }
}

// Before the end, only gaps below the highest number seen are lost, and a
// late arrival takes its number back out of the loss.
TEST(stream_tally, loss_so_far_shrinks_when_a_late_one_comes)
{
    tally t;
    t.intact(0);
    t.intact(5);
    EXPECT_EQ(t.now().lost, 4u);
    t.intact(3);
    EXPECT_EQ(t.now().lost, 3u);
    EXPECT_EQ(t.now().reordered, 1u);
}

// Numbers further apart than the window: those that left it unseen stay
// lost, the window's memory is reused, and a very late one is taken as
// reordered rather than new.
TEST(stream_tally, window_moves_with_the_stream)
{
    tally t;
    const uint64_t w = tally::WINDOW;
    t.intact(0);
    t.intact(w + 10); // numbers 1 .. w + 9 never came
    EXPECT_EQ(t.now().lost, w + 9);
    t.intact(w + 11);
    t.intact(3 * w); // a jump beyond a whole window
    EXPECT_EQ(t.now().lost, 3 * w - 3);
    t.intact(5); // long gone: reordered, not a new number
    EXPECT_EQ(t.now().reordered, 1u);
    t.intact(3 * w - 1);
    EXPECT_EQ(t.now().lost, 3 * w - 4);
    t.intact(3 * w - 1);
    EXPECT_EQ(t.now().duplicated, 1u);
}

// A damaged datagram with a wild number (its header damaged too) is counted
// damaged without moving the stream.
TEST(stream_tally, a_wild_damaged_number_moves_nothing)
{
    tally t;
    t.intact(0);
    t.damaged(uint64_t(1) << 60);
    t.intact(1);
    expect_counts(t.now(), 3, 0, 0, 0, 1);
}

// Percentiles within the histogram's resolution (1/64 of the value), the
// maximum exact, an empty one all zero.
TEST(stream_latency, quantiles_within_a_bucket)
{
    latency l;
    EXPECT_EQ(l.quantile(0.5), 0u);
    EXPECT_EQ(l.max(), 0u);
    for (uint64_t us = 1; us <= 1000; ++us)
        l.add(us * 1000);
    EXPECT_EQ(l.count(), 1000u);
    EXPECT_NEAR(double(l.quantile(0.5)), 500e3, 500e3 / 64);
    EXPECT_NEAR(double(l.quantile(0.99)), 990e3, 990e3 / 64);
    EXPECT_EQ(l.max(), 1000000u);
    EXPECT_LE(l.quantile(1.0), l.max());
    latency small;
    small.add(3);
    small.add(100);
    EXPECT_EQ(small.quantile(0.5), 3u);
    EXPECT_EQ(small.quantile(1.0), 100u);
    l.merge(small);
    EXPECT_EQ(l.count(), 1002u);
}

// A datagram reads back as written; any changed byte, a cut and another
// size make it damaged, not intact, and bytes of another program foreign.
TEST(stream_datagram, check_catches_a_changed_byte)
{
    for (size_t size : {size_t(HEADER_BYTES), size_t(45), size_t(1458), size_t(8000)}) {
        SCOPED_TRACE(size);
        writer w(size);
        std::vector<uint8_t> p(size);
        header h;
        h.stream  = 7;
        h.seq     = 123456789;
        h.sent_ns = 42;
        h.host    = host_id();
        w.write(p.data(), h);
        const parsed ok = read(p.data(), size, size);
        ASSERT_EQ(ok.what, verdict::intact);
        EXPECT_EQ(ok.h.seq, h.seq);
        EXPECT_EQ(ok.h.stream, h.stream);
        EXPECT_EQ(ok.h.host, h.host);
        for (size_t i = 4; i < size; i += (size / 7) + 1) {
            std::vector<uint8_t> bad = p;
            bad[i] ^= 0x01;
            EXPECT_EQ(read(bad.data(), size, size).what, verdict::damaged) << "byte " << i;
        }
        EXPECT_EQ(read(p.data(), size - 1, size).what,
            size - 1 < HEADER_BYTES ? verdict::foreign : verdict::damaged);
        p[0] ^= 0xff;
        EXPECT_EQ(read(p.data(), size, size).what, verdict::foreign);
    }
}

}} // namespace ixo::linktest
