#include "tap/veth_pair.hpp"
#include "common/kernel_udp.hpp"
#include "cpu_pin.hpp"
#include "tap/tap_bench.hpp"
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace bench {

namespace {

// The child's count ends once nothing has come for this long after finish().
// Messages per recvmmsg on the GRO side, each up to 64 KiB.
constexpr unsigned GRO_BATCH = 8;
constexpr size_t GRO_BUF     = 65536;

void run(const std::string& cmd)
{
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("failed: " + cmd);
}

bool read_byte(int fd)
{
    char c = 0;
    return ::read(fd, &c, 1) == 1;
}

void write_byte(int fd)
{
    const char c = 1;
    if (::write(fd, &c, 1) != 1)
        throw std::runtime_error("pipe to the veth child broken");
}

// Counts the datagrams that come as GRO super-datagrams (each message
// carries its segment size in a UDP_GRO control message; a message without
// one is a single datagram) until stop is set and then nothing has come for
// quiet_ms, the count so far in live. Warm-up datagrams (WARMUP_SEQ on) are
// left out.
uint64_t count_gro_until(
    kernel_udp& sock, const std::atomic<bool>& stop, int quiet_ms, std::atomic<uint64_t>& live)
{
    std::vector<std::vector<uint8_t>> bufs(GRO_BATCH, std::vector<uint8_t>(GRO_BUF));
    std::vector<std::vector<char>> ctrl(GRO_BATCH, std::vector<char>(CMSG_SPACE(sizeof(int))));
    std::vector<struct iovec> iov(GRO_BATCH);
    std::vector<struct mmsghdr> msgs(GRO_BATCH);
    uint64_t received = 0;
    for (;;) {
        if (!test::wait_readable(sock.fd(), stop.load() ? quiet_ms : 10)) {
            if (stop.load())
                break;
            continue;
        }
        for (unsigned i = 0; i < GRO_BATCH; ++i) {
            iov[i].iov_base                = bufs[i].data();
            iov[i].iov_len                 = GRO_BUF;
            msgs[i]                        = {};
            msgs[i].msg_hdr.msg_iov        = &iov[i];
            msgs[i].msg_hdr.msg_iovlen     = 1;
            msgs[i].msg_hdr.msg_control    = ctrl[i].data();
            msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
        }
        const int n = ::recvmmsg(sock.fd(), msgs.data(), GRO_BATCH, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            const size_t len = msgs[i].msg_len;
            size_t segment   = len;
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                 c                 = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof(size));
                    if (size > 0)
                        segment = static_cast<size_t>(size);
                }
            }
            // Each datagram's sequence number: warm-up ones are not counted.
            for (size_t at = 0; at < len; at += segment) {
                if (read_seq(bufs[i].data() + at, len - at) < WARMUP_SEQ)
                    ++received;
            }
        }
        live.store(received, std::memory_order_relaxed);
    }
    return received;
}

// The far end: its own namespace, the veth end the parent moved in, a
// counting socket on its CPU (this, the child's main thread). Counts into
// count as it goes; reports the final count through out_fd once the
// parent's byte on in_fd says the count is over.
[[noreturn]] void child_main(
    int in_fd, int out_fd, bool gro, unsigned mtu, int cpu, std::atomic<uint64_t>& count)
{
    int rc = 1;
    try {
        pin_thread(cpu);
        if (::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error("unshare(CLONE_NEWNET) failed");
        write_byte(out_fd); // namespace exists: the parent may move h7vb in
        if (!read_byte(in_fd))
            throw std::runtime_error("parent gone");
        run(std::string("ip link set lo up && ip addr add ") + FAR_ADDR
            + "/24 dev h7vb && ip link set h7vb mtu " + std::to_string(mtu) + " up");
        kernel_udp sock(FAR_ADDR, FAR_PORT);
        if (gro)
            set_int_option(sock.fd(), SOL_UDP, UDP_GRO, 1, "UDP_GRO");
        write_byte(out_fd); // bound
        std::atomic<bool> stop{false};
        std::thread waiter([&] {
            read_byte(in_fd);
            stop = true;
        });
        const uint64_t received = gro ? count_gro_until(sock, stop, QUIET_MS, count)
                                      : count_until(sock, stop, QUIET_MS, &count).received;
        waiter.join();
        if (::write(out_fd, &received, sizeof(received)) == sizeof(received))
            rc = 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tap veth child: %s\n", e.what());
    }
    std::_Exit(rc);
}

} // namespace

unsigned pair_mtu(size_t payload)
{
    return payload > ETHERNET_MAX_UDP_PAYLOAD ? JUMBO_MTU : 1500;
}

void set_int_option(int fd, int level, int name, int value, const char* what)
{
    if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::unique_ptr<veth_pair> veth_pair::make(bool gro, unsigned mtu, int far_cpu)
{
    std::unique_ptr<veth_pair> p(new veth_pair());
    void* shared = ::mmap(
        nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        throw std::runtime_error(std::string("mmap for the veth child's count: ") + std::strerror(errno));
    p->_count = new (shared) std::atomic<uint64_t>(0);
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe(from_child) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        throw std::runtime_error("pipe failed");
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            ::close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        child_main(to_child[0], from_child[1], gro, mtu, far_cpu, *p->_count);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    p->_pid        = pid;
    p->_to_child   = to_child[1];
    p->_from_child = from_child[0];
    // From here on the destructor cleans up whatever fails.
    if (!read_byte(p->_from_child))
        throw std::runtime_error("the veth child did not start");
    run("ip link add h7va type veth peer name h7vb netns " + std::to_string(pid));
    run(std::string("ip addr add ") + NEAR_ADDR + "/24 dev h7va && ip link set h7va mtu "
        + std::to_string(mtu) + " up");
    write_byte(p->_to_child);
    if (!read_byte(p->_from_child))
        throw std::runtime_error("the veth child could not bind");
    return p;
}

void veth_pair::pin_receiver(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // The child's main thread (its id is the child's) does the counting.
    if (::sched_setaffinity(_pid, sizeof(set), &set) != 0)
        throw std::runtime_error(std::string("sched_setaffinity of the veth child: ") + std::strerror(errno));
}

uint64_t veth_pair::finish()
{
    write_byte(_to_child);
    uint64_t received = 0;
    const bool got    = ::read(_from_child, &received, sizeof(received)) == sizeof(received);
    int status        = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    _end_child();
    _finished = true;
    if (!got)
        throw std::runtime_error("the veth child reported nothing");
    return received;
}

void veth_pair::_end_child()
{
    if (_pid > 0) {
        int status = 0;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }
    for (int* fd : {&_to_child, &_from_child}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    // The child's namespace took h7vb and with it the pair; this is for a
    // child that never got that far.
    std::system("ip link del h7va 2>/dev/null");
}

veth_pair::~veth_pair()
{
    if (!_finished)
        _end_child();
    if (_count != nullptr)
        ::munmap(_count, sizeof(std::atomic<uint64_t>));
}

}} // namespace ixo::bench
