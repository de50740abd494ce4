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

// Datagrams per sendmmsg / recvmmsg call.
constexpr unsigned BATCH = 32;
// Socket buffers large enough for a burst of a few thousand full frames, so
// loss shows the path, not a small default buffer (SO_*BUFFORCE: root).
constexpr int SOCK_BUF_BYTES = 64 << 20;
// Largest datagram read back; above any MTU used here.
constexpr size_t MAX_DGRAM = 9216;

std::runtime_error sys_error(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

struct sockaddr_in make_addr(const std::string& addr, uint16_t port)
{
    struct sockaddr_in sa = {};
    sa.sin_family         = AF_INET;
    sa.sin_port           = htons(port);
    if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + addr);
    return sa;
}

bool readable(int fd, int timeout_ms)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeout_ms) > 0 && (pfd.revents & POLLIN);
}

} // namespace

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

kernel_udp::kernel_udp(const std::string& addr, uint16_t port)
{
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        throw sys_error("socket");
    const int size = SOCK_BUF_BYTES;
    if (::setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (::setsockopt(_fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    struct sockaddr_in sa = make_addr(addr, port);
    if (::bind(_fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
        const auto err = sys_error("bind " + addr);
        ::close(_fd);
        throw err;
    }
    socklen_t len = sizeof(sa);
    ::getsockname(_fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    _port = ntohs(sa.sin_port);
}

kernel_udp::~kernel_udp()
{
    if (_fd >= 0)
        ::close(_fd);
}

void kernel_udp::send_one(const std::string& addr, uint16_t port, const void* data, size_t len)
{
    struct sockaddr_in sa = make_addr(addr, port);
    if (::sendto(_fd, data, len, 0, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa))
        != static_cast<ssize_t>(len))
        throw sys_error("sendto " + addr);
}

long kernel_udp::recv_one(void* buf, size_t cap, int timeout_ms)
{
    if (!readable(_fd, timeout_ms))
        return -1;
    return static_cast<long>(::recv(_fd, buf, cap, 0));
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
    struct sockaddr_in sa = make_addr(addr, port);
    std::vector<std::vector<uint8_t>> bufs(BATCH, std::vector<uint8_t>(payload));
    std::vector<struct iovec> iov(BATCH);
    std::vector<struct mmsghdr> msgs(BATCH);
    for (unsigned i = 0; i < BATCH; ++i) {
        iov[i].iov_base                 = bufs[i].data();
        iov[i].iov_len                  = payload;
        msgs[i]                         = {};
        msgs[i].msg_hdr.msg_name        = &sa;
        msgs[i].msg_hdr.msg_namelen     = sizeof(sa);
        msgs[i].msg_hdr.msg_iov         = &iov[i];
        msgs[i].msg_hdr.msg_iovlen      = 1;
    }
    send_result r;
    uint64_t seq     = first;
    const auto start = std::chrono::steady_clock::now();
    const auto end   = start + std::chrono::duration<double>(duration_s);
    auto last        = start;
    // Paced: batch k leaves at start + k * BATCH / rate_fps.
    const auto batch_gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(rate_fps > 0 ? BATCH / rate_fps : 0));
    auto next = start;
    while (!stop.load(std::memory_order_relaxed)) {
        if (rate_fps > 0) {
            std::this_thread::sleep_until(next);
            next += batch_gap;
        }
        last = std::chrono::steady_clock::now();
        if (last >= end)
            break;
        for (unsigned i = 0; i < BATCH; ++i)
            write_seq(bufs[i].data(), seq + i);
        const int n = ::sendmmsg(sock.fd(), msgs.data(), BATCH, 0);
        if (n < 0) {
            // A full device queue: the datagrams were not taken; try again.
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)
                continue;
            throw sys_error("sendmmsg");
        }
        seq += static_cast<unsigned>(n);
        r.sent += static_cast<unsigned>(n);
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
    std::vector<send_result> results(senders);
    std::vector<std::thread> threads;
    std::atomic<bool> never{false};
    for (unsigned k = 0; k < senders; ++k) {
        threads.emplace_back([&, k] {
            if (prepare)
                prepare();
            kernel_udp sock(bind_addr);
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

recv_result count_until(kernel_udp& sock, const std::atomic<bool>& stop, int quiet_ms)
{
    std::vector<std::vector<uint8_t>> bufs(BATCH, std::vector<uint8_t>(MAX_DGRAM));
    std::vector<struct iovec> iov(BATCH);
    std::vector<struct mmsghdr> msgs(BATCH);
    recv_result r;
    bool any = false;
    for (;;) {
        // Short polls while the run lasts, so that stop is seen soon.
        if (!readable(sock.fd(), stop.load() ? quiet_ms : 10)) {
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
    }
    return r;
}

}} // namespace ixo::bench
