/*
 * Builds and reads the payloads of the test stream. A writer prepares its filler once, then for
 * each datagram copies it, fills in the header fields and adds a check value. read takes the
 * fields from the same offsets and recomputes the check, so the two must change together.
 */
#include "datagram.hpp"
#include <time.h>
#include <cstring>
#include <fstream>
#include <string>

namespace ixo { namespace linktest {

namespace {

constexpr size_t CHECK_OFFSET = 40;

// 64-bit words of the payload folded with a multiply (FNV-style), the check
// field itself left out; a tail shorter than a word byte by byte.
uint32_t check_of(const uint8_t* p, size_t len)
{
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix   = [&h](uint64_t w) { h = (h ^ w) * 0x100000001b3ull; };
    size_t i   = 0;
    for (; i + 8 <= CHECK_OFFSET; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        mix(w);
    }
    // Resumes just past the check field. With len 64 it takes the words at 44 and 52 and leaves
    // bytes 60 to 63 to the loop below.
    for (i = CHECK_OFFSET + 4; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        mix(w);
    }
    for (; i < len; ++i)
        mix(p[i]);
    mix(len);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

template <typename T>
void put(uint8_t* p, size_t off, T v)
{
    std::memcpy(p + off, &v, sizeof(v));
}

template <typename T>
T get(const uint8_t* p, size_t off)
{
    T v;
    std::memcpy(&v, p + off, sizeof(v));
    return v;
}

} // namespace

uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t host_id()
{
    static const uint64_t id = [] {
        std::ifstream f("/proc/sys/kernel/random/boot_id");
        std::string text;
        std::getline(f, text);
        uint64_t h = 0xcbf29ce484222325ull;
        for (char c : text)
            h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
        return h;
    }();
    return id;
}

writer::writer(size_t size) : _size(size), _pattern(size)
{
    // Filler that is neither zeros nor a repeat of a short word: a cut or
    // shifted payload does not look intact.
    uint32_t x = 0x9e3779b9u;
    // Xorshift steps: the start value must not be zero, or every byte would be zero.
    for (auto& b : _pattern) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
}

// p needs room for the writer's whole size, which must be at least HEADER_BYTES because the filler
// length is an unsigned subtraction.
void writer::write(uint8_t* p, const header& h) const
{
    std::memcpy(p + HEADER_BYTES, _pattern.data() + HEADER_BYTES, _size - HEADER_BYTES);
    put(p, 0, MAGIC);
    put(p, 4, h.flags);
    put(p, 6, h.stream);
    put(p, 8, h.seq);
    put(p, 16, h.sent_ns);
    put(p, 24, h.host);
    put(p, 32, h.total);
    // Stored last, because the check covers the fields written above.
    put(p, CHECK_OFFSET, check_of(p, _size));
}

parsed read(const uint8_t* p, size_t len, size_t expected_size)
{
    parsed r;
    if (len < HEADER_BYTES || get<uint32_t>(p, 0) != MAGIC)
        return r;
    r.h.flags     = get<uint16_t>(p, 4);
    r.h.stream    = get<uint16_t>(p, 6);
    r.h.seq       = get<uint64_t>(p, 8);
    r.h.sent_ns   = get<uint64_t>(p, 16);
    r.h.host      = get<uint64_t>(p, 24);
    r.h.total     = get<uint64_t>(p, 32);
    // The size is compared first, so a datagram of the wrong length is damaged without its check
    // being computed.
    const bool ok = len == expected_size && get<uint32_t>(p, CHECK_OFFSET) == check_of(p, len);
    r.what        = ok ? verdict::intact : verdict::damaged;
    return r;
}

}} // namespace ixo::linktest
