// The path without DPDK: two kernel UDP sockets across a veth pair. The far
// end lives in a network namespace of a child process (unshare), so that the
// kernel cannot short-cut through its local routes; the namespace and the
// pair go away with the child. Everything stays inside the rig's namespace.
#include "common/kernel_udp.hpp"
#include "tap/tap_bench.hpp"
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ixo { namespace bench {

namespace {

constexpr const char* NEAR_ADDR = "10.77.0.1";
constexpr const char* FAR_ADDR  = "10.77.0.2";
constexpr uint16_t FAR_PORT     = 50002;
constexpr int QUIET_MS          = 300;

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

// The far end: its own namespace, the veth end the parent moved in, a
// counting socket. Reports the count through out_fd.
[[noreturn]] void child_main(int in_fd, int out_fd)
{
    int rc = 1;
    try {
        if (::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error("unshare(CLONE_NEWNET) failed");
        write_byte(out_fd); // namespace exists: the parent may move h7vb in
        if (!read_byte(in_fd))
            throw std::runtime_error("parent gone");
        run(std::string("ip link set lo up && ip addr add ") + FAR_ADDR
            + "/24 dev h7vb && ip link set h7vb up");
        kernel_udp sock(FAR_ADDR, FAR_PORT);
        write_byte(out_fd); // bound
        std::atomic<bool> stop{false};
        // The parent's byte on in_fd says the run is over.
        std::atomic<bool>* stop_ptr = &stop;
        struct waiter
        {
            static void* wait(void* arg)
            {
                auto* a = static_cast<std::pair<int, std::atomic<bool>*>*>(arg);
                read_byte(a->first);
                a->second->store(true);
                return nullptr;
            }
        };
        std::pair<int, std::atomic<bool>*> arg(in_fd, stop_ptr);
        pthread_t t;
        pthread_create(&t, nullptr, &waiter::wait, &arg);
        const recv_result r = count_until(sock, stop, QUIET_MS);
        pthread_join(t, nullptr);
        if (::write(out_fd, &r.received, sizeof(r.received)) == sizeof(r.received))
            rc = 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tap veth child: %s\n", e.what());
    }
    std::_Exit(rc);
}

} // namespace

int run_veth(const run_options& opt)
{
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        child_main(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    int status = 0;
    try {
        if (!read_byte(from_child[0]))
            throw std::runtime_error("the veth child did not start");
        run("ip link add h7va type veth peer name h7vb netns " + std::to_string(pid));
        run(std::string("ip addr add ") + NEAR_ADDR + "/24 dev h7va && ip link set h7va up");
        write_byte(to_child[1]);
        if (!read_byte(from_child[0]))
            throw std::runtime_error("the veth child could not bind");
        kernel_udp sock(NEAR_ADDR);
        // Warm-up: the neighbour entry for the far end.
        std::atomic<bool> never{false};
        blast(sock, FAR_ADDR, FAR_PORT, TAP_PAYLOAD, 0.05, never, WARMUP_SEQ);
        ::usleep(100000);
        const send_result sent = blast(sock, FAR_ADDR, FAR_PORT, TAP_PAYLOAD, opt.seconds, never, 0);
        write_byte(to_child[1]);
        uint64_t received = 0;
        const bool got = ::read(from_child[0], &received, sizeof(received)) == sizeof(received);
        ::waitpid(pid, &status, 0);
        ::close(to_child[1]);
        ::close(from_child[0]);
        std::system("ip link del h7va 2>/dev/null");
        if (!got)
            throw std::runtime_error("the veth child reported nothing");
        print_result("veth_fps", static_cast<double>(received) / sent.seconds);
        print_result("veth_sent", static_cast<double>(sent.sent));
        print_result("veth_lost", static_cast<double>(sent.sent - received));
        return 0;
    } catch (...) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        std::system("ip link del h7va 2>/dev/null");
        throw;
    }
}

}} // namespace ixo::bench
