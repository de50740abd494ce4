#include "common/kernel_udp.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <algorithm>
#include <vector>

namespace ixo { namespace bench {

namespace {

// Datagrams per recvmmsg call, as per sendmmsg.
constexpr unsigned BATCH = udp_blaster::BATCH;
// Largest datagram read back; above any MTU used here.
constexpr size_t MAX_DGRAM = 9216;

// Reads errno, so call it straight after the failed system call.
std::runtime_error sys_error(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

// memcpy copes with a payload that is not aligned for a uint64_t. The number travels in host byte
// order, so both ends need the same endianness.
uint64_t read_seq(const uint8_t* payload, size_t len)
{
    uint64_t seq = 0;
    if (len >= SEQ_BYTES)
        std::memcpy(&seq, payload, SEQ_BYTES);
    return seq;
}

void write_seq(uint8_t* payload, uint64_t seq)
{
    std::memcpy(payload, &seq, SEQ_BYTES);
}

udp_blaster::udp_blaster(kernel_udp& sock, const std::string& addr, uint16_t port, size_t payload)
    : _sock(sock)
    , _to(test::ipv4_sockaddr(addr, port))
    , _bufs(BATCH, std::vector<uint8_t>(payload))
    , _iov(BATCH)
    , _msgs(BATCH)
{
    for (unsigned i = 0; i < BATCH; ++i) {
        _iov[i].iov_base             = _bufs[i].data();
        _iov[i].iov_len              = payload;
        _msgs[i]                     = {};
        _msgs[i].msg_hdr.msg_name    = &_to;
        _msgs[i].msg_hdr.msg_namelen = sizeof(_to);
        _msgs[i].msg_hdr.msg_iov     = &_iov[i];
        _msgs[i].msg_hdr.msg_iovlen  = 1;
    }
}

unsigned udp_blaster::send_batch(uint64_t seq)
{
    for (unsigned i = 0; i < BATCH; ++i)
        write_seq(_bufs[i].data(), seq + i);
    const int n = ::sendmmsg(_sock.fd(), _msgs.data(), BATCH, 0);
    if (n >= 0)
        return static_cast<unsigned>(n);
    // A full device queue: the datagrams were not taken.
    if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)
        return 0;
    throw sys_error("sendmmsg");
}

send_result blast(kernel_udp& sock,
    const std::string& addr,
    uint16_t port,
    size_t payload,
    double duration_s,
    const std::atomic<bool>& stop,
    uint64_t first,
    double rate_fps)
{
    udp_blaster out(sock, addr, port, payload);
    send_result r;
    uint64_t seq     = first;
    const auto start = std::chrono::steady_clock::now();
    const auto end   = start + std::chrono::duration<double>(duration_s);
    auto last        = start;
    // Paced: batch k leaves at start + k * BATCH / rate_fps.
    const auto batch_gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(rate_fps > 0 ? udp_blaster::BATCH / rate_fps : 0));
    auto next = start;
    while (!stop.load(std::memory_order_relaxed)) {
        if (rate_fps > 0) {
            std::this_thread::sleep_until(next);
            next += batch_gap;
        }
        last = std::chrono::steady_clock::now();
        if (last >= end)
            break;
        const unsigned n = out.send_batch(seq);
        seq += n;
        r.sent += n;
    }
    r.seconds = std::chrono::duration<double>(last - start).count();
    return r;
}

send_result blast_parallel(const std::string& bind_addr,
    const std::string& addr,
    uint16_t port,
    size_t payload,
    double duration_s,
    unsigned senders,
    const std::function<void()>& prepare)
{
    // Sized before the threads start, so each one writes its own element without a lock; the sums
    // below read an element after its thread is joined.
    std::vector<send_result> results(senders);
    std::vector<std::thread> threads;
    std::atomic<bool> never{false};
    for (unsigned k = 0; k < senders; ++k) {
        threads.emplace_back([&, k] {
            if (prepare)
                prepare();
            kernel_udp sock(bind_addr);
            // Thread 1 starts at 2^40 and thread 2 at 2^41, which leaves each 2^40 numbers. never
            // stays false, so the duration alone ends the sending.
            results[k] = blast(sock, addr, port, payload, duration_s, never, uint64_t(k) << 40);
        });
    }
    send_result total;
    for (unsigned k = 0; k < senders; ++k) {
        threads[k].join();
        total.sent += results[k].sent;
        total.seconds = std::max(total.seconds, results[k].seconds);
    }
    return total;
}

recv_result count_until(
    kernel_udp& sock, const std::atomic<bool>& stop, int quiet_ms, std::atomic<uint64_t>* live)
{
    std::vector<std::vector<uint8_t>> bufs(BATCH, std::vector<uint8_t>(MAX_DGRAM));
    std::vector<struct iovec> iov(BATCH);
    std::vector<struct mmsghdr> msgs(BATCH);
    recv_result r;
    bool any = false;
    for (;;) {
        // Short polls while the run lasts, so that stop is seen soon.
        if (!test::wait_readable(sock.fd(), stop.load() ? quiet_ms : 10)) {
            if (stop.load())
                break;
            continue;
        }
        for (unsigned i = 0; i < BATCH; ++i) {
            iov[i].iov_base            = bufs[i].data();
            iov[i].iov_len             = MAX_DGRAM;
            msgs[i]                    = {};
            msgs[i].msg_hdr.msg_iov    = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(sock.fd(), msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            continue;
        for (int i = 0; i < n; ++i) {
            const size_t len = msgs[i].msg_len;
            if (len < SEQ_BYTES)
                continue;
            const uint64_t seq = read_seq(bufs[i].data(), len);
            if (seq >= WARMUP_SEQ) {
                ++r.warmup;
                continue;
            }
            if (any && seq < r.highest)
                ++r.out_of_order;
            if (!any || seq > r.highest)
                r.highest = seq;
            any = true;
            ++r.received;
        }
        if (live != nullptr)
            live->store(r.received, std::memory_order_relaxed);
    }
    return r;
}

}} // namespace ixo::bench
