// The test stream's datagram: a header that numbers and timestamps it, then
// filler, with a check over the whole payload, so that the far end can tell
// lost, reordered, duplicated and damaged datagrams apart and take the
// latency from the sender's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ixo { namespace linktest {

// Layout, all fields little-endian (both ends are x86-64 or alike):
//   0 magic, 4 flags, 6 stream, 8 seq, 16 sent_ns, 24 host, 32 total, 40 check
constexpr size_t HEADER_BYTES = 44;
constexpr uint32_t MAGIC      = 0x544c5849; // "IXLT"
constexpr uint16_t FLAG_END   = 1;          // end of a stream: total holds what was sent

struct header
{
    uint16_t flags   = 0;
    uint16_t stream  = 0; // which stream (a throughput trial): strays of another one are ignored
    uint64_t seq     = 0;
    uint64_t sent_ns = 0; // CLOCK_REALTIME when it was written
    uint64_t host    = 0; // the sender's host (boot id): one clock when it is the receiver's
    uint64_t total   = 0; // datagrams of the stream, in an end datagram
};

// What the far end makes of a payload.
enum class verdict { intact, damaged, foreign };

struct parsed
{
    verdict what = verdict::foreign;
    header h;
};

// Nanoseconds of CLOCK_REALTIME.
uint64_t now_ns();
// This host's id: a hash of the kernel's boot id, the same in every network
// namespace of the host, so that two ends on one host know they share the
// clock.
uint64_t host_id();

// Writes datagrams of one size: the filler is one precomputed pattern, the
// header and the check are written per datagram.
class writer
{
public:
    explicit writer(size_t size);
    size_t size() const { return _size; }
    void write(uint8_t* p, const header& h) const;

private:
    size_t _size;
    std::vector<uint8_t> _pattern;
};

// Reads a payload of the expected size: foreign without the magic (not a
// datagram of this program, or one of another size), damaged when its check
// or size does not match but its header still names a datagram.
parsed read(const uint8_t* p, size_t len, size_t expected_size);

}} // namespace ixo::linktest
