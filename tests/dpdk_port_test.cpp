// Self-test of the DPDK transport: brings DPDK and the NIC ports up and
// reports port 0, exercises the service queue with a servicer thread, then
// attaches a UDP link to a remote device through the I/O service of port 1,
// waits for a key and shuts down in order.
#include "transport/context/dpdk_common.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/udp_dpdk_link.hpp"
#include "queue_self_test.hpp"
#include <ixo/device_addr.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/io_service.hpp>
#include <ixolib/transport/version.hpp>
#include <boost/program_options.hpp>
#include <rte_ether.h>
#include <rte_lcore.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace po = boost::program_options;
using namespace ixo::transport;
using namespace ixo::transport::dpdk;

namespace {

// Frames per direction of the link; buffer sizes follow from it.
constexpr size_t LINK_NUM_FRAMES = 511;
// rte_ether_format_addr's text: 17 characters and the NUL.
constexpr size_t MAC_TEXT_SIZE = 20;

// Highest value --remote-port takes.
constexpr unsigned long MAX_UDP_PORT = 65535;

// Descriptors 0-2 that are closed get a placeholder before anything else
// opens one: a pipe or socket landing on 0 would be polled as the key, one
// on 1 or 2 would take the report or the log. Standard input becomes
// /dev/null (its end counts as the key); the output placeholders are opened
// read-only, so writing the report fails as on the closed descriptor.
void hold_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int held = open("/dev/null", O_RDONLY); // the lowest free one: fd
        if (held >= 0 && held != fd)
            close(held);
    }
}

// SIGINT, SIGTERM and SIGHUP as events the program's waits see, not as an
// end of the process that skips the teardown; SIGPIPE is ignored, so that a
// report written to a closed pipe is a write error. The main thread blocks
// the three before any other thread exists, so that every later thread (the
// EAL's included) inherits the block; the handler runs on the watcher
// thread, which unblocks them, or on a thread started before main (the
// logger's). It records the first signal and makes the self-pipe readable;
// a second one ends the process at once, for a teardown that hangs. The
// watcher then ends every wait on the network through the public context,
// or, before the EAL has begun, ends the process itself: there is nothing
// to tear down yet, and what runs then (reading preference files) need not
// end by itself.
class stop_signals
{
public:
    static void start()
    {
        if (pipe2(_pipe, O_CLOEXEC) != 0)
            throw ixo::runtime_error(
                std::string("Could not create the signal pipe: ") + std::strerror(errno));
        struct sigaction act;
        std::memset(&act, 0, sizeof(act));
        act.sa_handler = &stop_signals::_on_signal;
        act.sa_flags   = SA_RESTART;
        sigemptyset(&act.sa_mask);
        for (int sig : SIGNALS)
            sigaction(sig, &act, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        sigset_t set = _set();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(&stop_signals::_watch).detach();
    }

    // The context whose waits a signal ends, or null.
    static void set_context(context* ctx)
    {
        std::lock_guard<std::mutex> lock(_ctx_mutex);
        _ctx = ctx;
    }
    // Watches ctx for its lifetime, whatever way the scope is left.
    struct watching
    {
        explicit watching(context* ctx) { set_context(ctx); }
        ~watching() { set_context(nullptr); }
        watching(const watching&)            = delete;
        watching& operator=(const watching&) = delete;
    };
    // Set while init runs, for the interrupted line of an early end.
    static void set_initialising(bool on) { _initialising.store(on); }

    // The first signal taken, or 0.
    static int received() { return _signal.load(); }
    // Readable once a signal was taken.
    static int fd() { return _pipe[0]; }

    static const char* name(int sig)
    {
        return sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGINT";
    }

private:
    static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

    static sigset_t _set()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : SIGNALS)
            sigaddset(&set, sig);
        return set;
    }

    // Async-signal-safe.
    static void _on_signal(int sig)
    {
        int none = 0;
        if (!_signal.compare_exchange_strong(none, sig))
            _exit(128 + sig);
        const char byte = 1;
        ssize_t ignored = write(_pipe[1], &byte, 1);
        (void)ignored;
    }

    static void _watch()
    {
        sigset_t set = _set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        struct pollfd pfd = {_pipe[0], POLLIN, 0};
        while (poll(&pfd, 1, -1) <= 0) {
        }
        _act(_signal.load());
        // A second signal finds its handler here, whatever else blocks it.
        for (;;)
            pause();
    }

    static void _act(int sig)
    {
        // The EAL counts the lcores first thing in rte_eal_init, before it
        // makes any file: none means no DPDK state exists that an orderly
        // end would have to remove.
        if (rte_lcore_count() == 0) {
            ixo::log::flush();
            const std::string line = std::string("Error: Interrupted by ") + name(sig)
                + (_initialising.load() ? " while DPDK was brought up\n" : " before DPDK was brought up\n");
            ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
            (void)ignored;
            _exit(128 + sig);
        }
        std::lock_guard<std::mutex> lock(_ctx_mutex);
        if (_ctx != nullptr)
            _ctx->cancel_waits(); // init's link wait, a send attach's ARP wait
    }

    static std::atomic<int> _signal;
    static int _pipe[2];
    static std::atomic<bool> _initialising;
    static std::mutex _ctx_mutex;
    static context* _ctx;
};

constexpr int stop_signals::SIGNALS[];
std::atomic<int> stop_signals::_signal{0};
int stop_signals::_pipe[2] = {-1, -1};
std::atomic<bool> stop_signals::_initialising{false};
std::mutex stop_signals::_ctx_mutex;
context* stop_signals::_ctx = nullptr;

// A stop signal taken while the program did something else than waiting for
// the key: the program tears down and ends with 128 + the signal's number.
class interrupted : public std::runtime_error
{
public:
    interrupted(int sig, const std::string& step)
        : std::runtime_error(std::string("Interrupted by ") + stop_signals::name(sig) + " " + step)
        , signal(sig)
    {}
    const int signal;
};

void check_stop(const char* step)
{
    if (const int sig = stop_signals::received())
        throw interrupted(sig, step);
}

// "Press any key to quit...": one character of standard input, its end, a
// standard input that cannot be read, or a stop signal.
void wait_for_key()
{
    if (stop_signals::received())
        return;
    const int mode = fcntl(STDIN_FILENO, F_GETFL);
    if (mode == -1 || (mode & O_ACCMODE) == O_WRONLY)
        return; // never readable: a poll for input would wait for good
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_signals::fd(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // Input, its end, or an error (POLLERR, POLLHUP, POLLNVAL) all count.
    if (fds[0].revents != 0 && !stop_signals::received())
        std::cin.get();
}

// The send attach waits for ARP, up to half a minute; a stop signal's
// cancel_waits ends that wait (now, or at once if it came first) and the
// attach raises. The program then tears down.
void attach_send_interruptible(
    const std::shared_ptr<ixo::transport::io_service>& io_srv, const udp_dpdk_link::sptr& link)
{
    static const char* const step = "while attaching the UDP send link";
    try {
        io_srv->attach_send_link(link);
    } catch (...) {
        check_stop(step); // a cancelled attach
        throw;
    }
}

// --remote-port: a decimal number 1..65535, nothing else.
void check_remote_port(const std::string& text)
{
    const bool digits =
        !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long value = digits ? std::stoul(text) : 0;
    if (value < 1 || value > MAX_UDP_PORT)
        throw ixo::value_error("--remote-port must be a UDP port number in 1..65535, not \"" + text + "\"");
}

struct options
{
    std::string args;
    std::string remote_addr;
    std::string remote_port;
    size_t frame_size;
    bool no_detach = false;
};

void test_udp_link(dpdk_ctx::sptr& ctx, context::sptr& public_ctx, const options& opts)
{
    check_stop("before the UDP link phase");
    std::cout << "Starting up ARP thread..." << std::endl;
    dpdk_io_service::sptr service                      = ctx->get_io_service(1);
    std::shared_ptr<ixo::transport::io_service> io_srv = service;

    std::cout << "Creating UDP link..." << std::endl;
    link_params_t params;
    params.recv_frame_size = opts.frame_size;
    params.send_frame_size = opts.frame_size;
    params.num_recv_frames = LINK_NUM_FRAMES;
    params.num_send_frames = LINK_NUM_FRAMES;
    params.recv_buff_size  = LINK_NUM_FRAMES * opts.frame_size;
    params.send_buff_size  = LINK_NUM_FRAMES * opts.frame_size;
    // The link's own error names the sizes and what bounds the port: say
    // first what fixes it from here.
    if (const dpdk_port* route = ctx->get_route(opts.remote_addr)) {
        const size_t room   = route->max_payload();
        const size_t needed = opts.frame_size + HDR_SIZE_UDP_IPV4;
        if (opts.frame_size > room)
            IXO_LOG_ERROR("DPDK",
                "--frame-size " << opts.frame_size << " does not fit port " << route->id() << "'s MTU of "
                                << route->mtu() << ": use --frame-size " << room
                                << (route->mtu() < route->mtu_requested() ? ", or let the port carry "
                                               + std::to_string(needed) + " (what bounds it follows)"
                                                                          : ", or raise dpdk_mtu to "
                                               + std::to_string(needed) + " if the device takes it"));
    }
    udp_dpdk_link::sptr link = udp_dpdk_link::make(opts.remote_addr, opts.remote_port, params);

    std::cout << "Attaching UDP send link..." << std::endl;
    attach_send_interruptible(io_srv, link);
    struct rte_ether_addr remote_mac = link->get_remote_mac();
    char mac_text[MAC_TEXT_SIZE];
    rte_ether_format_addr(mac_text, sizeof(mac_text), &remote_mac);
    std::cout << "Remote MAC address is " << mac_text << std::endl;
    std::cout << std::endl;

    std::cout << "Attaching UDP recv link..." << std::endl;
    io_srv->attach_recv_link(link);

    // From here on a stop signal is the key: the shutdown below runs.
    std::cout << "Press any key to quit..." << std::endl;
    wait_for_key();

    // Without the detaches the service keeps the link, and the link the
    // context, after main's handles are gone: the context still shuts
    // down at exit.
    if (!opts.no_detach) {
        std::cout << "Detaching UDP send link..." << std::endl;
        io_srv->detach_send_link(link);
        std::cout << "Detaching UDP recv link..." << std::endl;
        io_srv->detach_recv_link(link);
    }

    std::cout << "Shutting down I/O service..." << std::endl;
    io_srv.reset();
    service.reset();
    std::cout << "Shutting down context..." << std::endl;
    stop_signals::set_context(nullptr);
    public_ctx.reset();
    ctx.reset();
    // The link goes last, on leaving this scope.
}

int run(int argc, char* argv[])
{
    options opts;
    po::options_description desc("Allowed options", po::options_description::m_default_line_length,
        po::options_description::m_default_line_length / 2);
    // clang-format off
    desc.add_options()
        ("help", "help message")
        ("args", po::value<std::string>(&opts.args)->default_value(""), "IXO-DPDK args")
        ("remote-addr", po::value<std::string>(&opts.remote_addr)->default_value("192.168.10.2"),
            "IPv4 address of the remote device")
        ("remote-port", po::value<std::string>(&opts.remote_port)->default_value("49600"),
            "UDP port of the remote device")
        ("frame-size", po::value<size_t>(&opts.frame_size)->default_value(8000),
            "frame size in bytes, both directions (at most the port's MTU - 42)")
        ("no-detach", po::bool_switch(&opts.no_detach),
            "leave the link attached at exit, as a careless user would")
        ("version", "the transport's version")
    ;
    // clang-format on
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);

    if (vm.count("help")) {
        std::cout << desc << std::endl;
        return 0;
    }
    if (vm.count("version")) {
        std::cout << "dpdk_port_test " << ixo::transport::version() << std::endl;
        return 0;
    }
    check_remote_port(opts.remote_port);

    const ixo::device_addr_t user_args(opts.args);
    dpdk_ctx::sptr ctx = dpdk_ctx::get();
    // A stop signal ends the context's waits through its public interface.
    context::sptr public_ctx = std::make_shared<context>(ctx);
    const stop_signals::watching watch(public_ctx.get());
    stop_signals::set_initialising(true);
    try {
        public_ctx->init(ixo::device_addr_t(opts.args));
    } catch (...) {
        stop_signals::set_initialising(false);
        check_stop("while DPDK was brought up"); // a cancelled init
        throw;
    }
    stop_signals::set_initialising(false);
    check_stop("while DPDK was brought up");

    dpdk_port* port0 = ctx->get_port(0);
    if (port0 == nullptr) {
        ixo::log::flush();
        std::cerr << "Error: Port 0 is not configured: its NIC needs a \"dpdk_ipv4\" setting" << std::endl;
        return 1;
    }
    std::cout << "Port 0 MTU: " << port0->mtu() << std::endl;
    std::cout << "Port 0 Link up: " << ctx->get_port_link_status(0) << std::endl;
    std::cout << std::endl;

    ixo::port_test::run_service_queue_test(rte_lcore_id(), std::cout);
    test_udp_link(ctx, public_ctx, opts);
    return 0;
}

// A report that could not be written (a full disk, a closed pipe) is a
// failure, not a run to its end.
int check_output(int status)
{
    std::cout.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::cout.fail()) {
        std::cerr << "Error: Could not write the report to standard output" << std::endl;
        return status == 0 ? 1 : status;
    }
    return status;
}

// The exception text on one line: multi-line texts (assertions) are joined.
std::string one_line(const std::string& text)
{
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n') {
            pending_space = true;
            continue;
        }
        if (pending_space) {
            if (c == ' ')
                continue;
            out += ' ';
            pending_space = false;
        }
        out += c;
    }
    return out;
}

} // namespace

int main(int argc, char* argv[])
{
    // Errors are reported here and main returns, so that the process-wide
    // DPDK context is still torn down at exit.
    hold_standard_descriptors();
    try {
        stop_signals::start();
        return check_output(run(argc, argv));
    } catch (const interrupted& e) {
        ixo::log::flush();
        std::cerr << "Error: " << e.what() << std::endl;
        return 128 + e.signal;
    } catch (const std::exception& e) {
        ixo::log::flush();
        std::cerr << "Error: " << one_line(ixo::what_with_causes(e)) << std::endl;
    } catch (...) {
        ixo::log::flush();
        std::cerr << "Error: unknown exception" << std::endl;
    }
    return check_output(1);
}
