// Kernel UDP endpoints for the throughput runs: a blasting sender (sendmmsg)
// and a counting receiver (recvmmsg) on the kernel peer's sockets
// (tests/support/kernel_peer.hpp). Every datagram carries its sequence
// number in its first 8 bytes, so the receiver can count what went missing.
#pragma once

#include "kernel_peer.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ixo { namespace bench {

// Bytes at the start of each payload holding its sequence number.
constexpr size_t SEQ_BYTES = sizeof(uint64_t);
// Sequence numbers from here on mark warm-up datagrams, counted apart.
constexpr uint64_t WARMUP_SEQ = uint64_t(1) << 62;

// A kernel peer socket with buffers large enough for a burst of a few
// thousand full frames, so loss shows the path, not a small default buffer.
class kernel_udp : public test::kernel_udp_socket
{
public:
    static constexpr int BUFFER_BYTES = 64 << 20;

    // Binds to addr:port (port 0: any free one). Raises std::runtime_error.
    explicit kernel_udp(const std::string& addr, uint16_t port = 0)
        : kernel_udp_socket(addr, port, BUFFER_BYTES)
    {}
};

struct send_result
{
    uint64_t sent  = 0; // datagrams the kernel accepted
    double seconds = 0; // from the first to the last send call
};

// sendmmsg batches of numbered datagrams of payload bytes to one address,
// set up once: a sender that switches destinations slice by slice keeps
// one for each.
class udp_blaster
{
public:
    static constexpr unsigned BATCH = 32; // datagrams per sendmmsg

    // Sends through sock, which must outlive this.
    udp_blaster(kernel_udp& sock, const std::string& addr, uint16_t port, size_t payload);
    udp_blaster(const udp_blaster&)            = delete;
    udp_blaster& operator=(const udp_blaster&) = delete;

    // One batch numbered from seq on: the datagrams the kernel took (0 when
    // its queue was full). Raises std::runtime_error on any other error.
    unsigned send_batch(uint64_t seq);

private:
    kernel_udp& _sock;
    struct sockaddr_in _to;
    std::vector<std::vector<uint8_t>> _bufs;
    std::vector<struct iovec> _iov;
    std::vector<struct mmsghdr> _msgs;
};

// Sends datagrams of payload bytes numbered first, first + 1, ... to
// addr:port with sendmmsg, as fast as the kernel takes them (or, with
// rate_fps > 0, at that many per second in batches), until duration_s has
// passed or stop is set.
send_result blast(kernel_udp& sock,
    const std::string& addr,
    uint16_t port,
    size_t payload,
    double duration_s,
    const std::atomic<bool>& stop,
    uint64_t first  = 0,
    double rate_fps = 0);

// blast from `senders` threads at once, each with a socket of its own bound
// to bind_addr and its own range of sequence numbers (thread k from k << 40);
// prepare runs first on each thread (to pin it, for example). sent is the
// sum, seconds the longest.
send_result blast_parallel(const std::string& bind_addr,
    const std::string& addr,
    uint16_t port,
    size_t payload,
    double duration_s,
    unsigned senders,
    const std::function<void()>& prepare);

struct recv_result
{
    uint64_t received     = 0; // datagrams with a sequence number below WARMUP_SEQ
    uint64_t warmup       = 0; // datagrams numbered from WARMUP_SEQ
    uint64_t out_of_order = 0; // sequence number below the highest seen
    uint64_t highest      = 0; // highest sequence number seen
};

// Receives and counts datagrams until stop is set and then nothing has come
// for quiet_ms. live, when given, holds the count so far (stored after each
// recvmmsg), for another thread or process to read as the run goes.
recv_result count_until(
    kernel_udp& sock, const std::atomic<bool>& stop, int quiet_ms, std::atomic<uint64_t>* live = nullptr);

// Reads the sequence number at the start of a payload (0 if too short).
uint64_t read_seq(const uint8_t* payload, size_t len);
void write_seq(uint8_t* payload, uint64_t seq);

}} // namespace ixo::bench
