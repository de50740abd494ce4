#include "kernel_endpoint.hpp"
#include <ixo/exception.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace ixo { namespace linktest {

namespace {

// Socket buffers that hold a second's worth of a fast stream while the
// other thread is off CPU; the kernel caps them at its limits unless the
// FORCE variant is allowed (root).
constexpr int SOCKET_BUF_BYTES = 32 << 20;
constexpr size_t MAX_DATAGRAM  = 65535;

[[noreturn]] void fail(const std::string& what)
{
    throw ixo::runtime_error(what + ": " + std::strerror(errno));
}

void set_buffer(int fd, int force_opt, int opt)
{
    if (::setsockopt(fd, SOL_SOCKET, force_opt, &SOCKET_BUF_BYTES, sizeof(SOCKET_BUF_BYTES)) != 0)
        ::setsockopt(fd, SOL_SOCKET, opt, &SOCKET_BUF_BYTES, sizeof(SOCKET_BUF_BYTES));
}

} // namespace

std::unique_ptr<kernel_endpoint> kernel_endpoint::make(const std::string& bind_addr,
    uint16_t local_port,
    const peer_addr& remote,
    bool connect_remote,
    size_t size)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    std::unique_ptr<kernel_endpoint> ep(new kernel_endpoint(fd, 0, remote, size));
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
    struct sockaddr_in sa = {};
    sa.sin_family         = AF_INET;
    sa.sin_port           = htons(local_port);
    if (!bind_addr.empty() && ::inet_pton(AF_INET, bind_addr.c_str(), &sa.sin_addr) != 1)
        throw ixo::value_error("--bind " + bind_addr + " is no dotted-decimal IPv4 address");
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0)
        fail("bind to " + (bind_addr.empty() ? std::string("0.0.0.0") : bind_addr) + ":"
            + std::to_string(local_port));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    ep->_local_port = ntohs(sa.sin_port);
    if (connect_remote) {
        struct sockaddr_in to = {};
        to.sin_family         = AF_INET;
        to.sin_addr.s_addr    = remote.ipv4;
        to.sin_port           = remote.port;
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) != 0)
            fail("connect");
    }
    return ep;
}

kernel_endpoint::kernel_endpoint(int fd, uint16_t local_port, const peer_addr& remote, size_t size)
    : _fd(fd)
    , _local_port(local_port)
    , _remote(remote)
    , _size(size)
    , _send_bufs(BATCH * size)
    , _recv_bufs(BATCH * MAX_DATAGRAM)
{}

kernel_endpoint::~kernel_endpoint()
{
    ::close(_fd);
}

std::string kernel_endpoint::local_text() const
{
    struct sockaddr_in sa = {};
    socklen_t len         = sizeof(sa);
    ::getsockname(_fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
    return std::string("kernel socket ") + text;
}

size_t kernel_endpoint::send(size_t n, const fill_fn& fill, int timeout_ms)
{
    if (n > BATCH)
        n = BATCH;
    struct pollfd pfd = {_fd, POLLOUT, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0)
        return 0;
    struct mmsghdr msgs[BATCH];
    struct iovec iov[BATCH];
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = _send_bufs.data() + i * _size;
        fill(p);
        iov[i]                     = {p, _size};
        msgs[i]                    = {};
        msgs[i].msg_hdr.msg_iov    = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < n) {
        const int r = ::sendmmsg(_fd, msgs + done, static_cast<unsigned>(n - done), 0);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR)
            continue;
        // The datagram was written and handed over, but the kernel refused
        // it (a full device queue, an ICMP port unreachable on a connected
        // socket): sent, and lost here.
        ++_send_errors;
        ++done;
    }
    return n;
}

size_t kernel_endpoint::receive(const take_fn& take, int timeout_ms)
{
    struct pollfd pfd = {_fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0)
        return 0;
    struct mmsghdr msgs[BATCH];
    struct iovec iov[BATCH];
    struct sockaddr_in from[BATCH];
    alignas(struct cmsghdr) char control[BATCH][CMSG_SPACE(sizeof(uint32_t))];
    for (unsigned i = 0; i < BATCH; ++i) {
        iov[i]                         = {_recv_bufs.data() + i * MAX_DATAGRAM, MAX_DATAGRAM};
        msgs[i]                        = {};
        msgs[i].msg_hdr.msg_iov        = &iov[i];
        msgs[i].msg_hdr.msg_iovlen     = 1;
        msgs[i].msg_hdr.msg_name       = &from[i];
        msgs[i].msg_hdr.msg_namelen    = sizeof(from[i]);
        msgs[i].msg_hdr.msg_control    = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
    }
    const int r = ::recvmmsg(_fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
    if (r <= 0)
        return 0;
    for (int i = 0; i < r; ++i) {
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
             c                 = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t dropped;
                std::memcpy(&dropped, CMSG_DATA(c), sizeof(dropped));
                _rxq_overflow = dropped;
            }
        }
        peer_addr p;
        p.ipv4 = from[i].sin_addr.s_addr;
        p.port = from[i].sin_port;
        take(static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len, p);
    }
    return static_cast<size_t>(r);
}

bool kernel_endpoint::reply(const peer_addr& from, const uint8_t* data, size_t len)
{
    struct sockaddr_in to = {};
    to.sin_family         = AF_INET;
    to.sin_addr.s_addr    = from.ipv4;
    to.sin_port           = from.port;
    for (;;) {
        if (::sendto(_fd, data, len, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) >= 0)
            return true;
        if (errno != EINTR) {
            ++_send_errors;
            return false;
        }
    }
}

named_counts kernel_endpoint::drops() const
{
    return {{"socket_rcvbuf_full", _rxq_overflow}, {"socket_send_refused", _send_errors}};
}

}} // namespace ixo::linktest
