// Self-test of the DPDK transport: brings DPDK and the NIC ports up and
// reports port 0, exercises the service queue with a servicer thread, then
// attaches a UDP link to a remote device through the I/O service of port 1,
// waits for a key and shuts down in order.
#include "transport/ixo-dpdk/dpdk_common.hpp"
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/device_addr.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <ixolib/transport/io_service.hpp>
#include <boost/program_options.hpp>
#include <rte_ether.h>
#include <rte_lcore.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace po = boost::program_options;
using namespace ixo::transport;
using namespace ixo::transport::dpdk;

namespace {

// Depth of the self-test's queue: room for 7 requests.
constexpr size_t SELF_TEST_QUEUE_DEPTH = 8;
// No deadline: submit waits until the request is completed.
constexpr int64_t NO_TIMEOUT_US = -1000000;
// The self-test's own reasons: increment the int that data points to, and
// end the servicer.
constexpr uint32_t REASON_COUNT_INCREMENT = 9;
constexpr uint32_t REASON_SERVICER_END    = REASON_FLOW_CLOSE;
// Frames per direction of the link; buffer sizes follow from it.
constexpr size_t LINK_NUM_FRAMES = 511;
// rte_ether_format_addr's text: 17 characters and the NUL.
constexpr size_t MAC_TEXT_SIZE = 20;

// Set when the requester gave up, so that the servicer ends without the
// termination request.
std::atomic<bool> servicer_abort{false};

// Highest value --remote-port takes.
constexpr unsigned long MAX_UDP_PORT = 65535;
// How often the main thread looks for a stop signal while a step runs on
// a thread of its own.
constexpr auto SIGNAL_CHECK_PERIOD = std::chrono::milliseconds(10);

// SIGINT and SIGTERM as events the program's waits see, not as an end of
// the process that skips the teardown. The main thread blocks both before
// any other thread exists, so every later thread (the EAL's included)
// inherits the block and a watcher thread takes them with sigwait; the
// handler covers a thread started before main. The first signal is
// recorded and makes the self-pipe readable; a second one ends the process
// at once, for a teardown that hangs.
class stop_signals
{
public:
    static void start()
    {
        if (pipe(_pipe) != 0)
            throw ixo::runtime_error(std::string("Could not create the signal pipe: ")
                                     + std::strerror(errno));
        struct sigaction act;
        std::memset(&act, 0, sizeof(act));
        act.sa_handler = &stop_signals::_on_signal;
        act.sa_flags   = SA_RESTART;
        sigemptyset(&act.sa_mask);
        sigaction(SIGINT, &act, nullptr);
        sigaction(SIGTERM, &act, nullptr);
        sigset_t set = _set();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([] {
            sigset_t waited = _set();
            int sig         = 0;
            while (sigwait(&waited, &sig) == 0)
                _note(sig);
        }).detach();
    }

    // The context whose init a signal cancels while it runs, or null.
    static void set_initialising(dpdk_ctx* ctx) { _initialising.store(ctx); }

    // The first signal taken, or 0.
    static int received() { return _signal.load(); }
    // Readable once a signal was taken.
    static int fd() { return _pipe[0]; }

    static const char* name(int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGINT"; }

private:
    static sigset_t _set()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }

    static void _on_signal(int sig) { _note(sig); }

    // Async-signal-safe.
    static void _note(int sig)
    {
        int none = 0;
        if (!_signal.compare_exchange_strong(none, sig))
            _exit(128 + sig);
        const char byte = 1;
        ssize_t ignored = write(_pipe[1], &byte, 1);
        (void)ignored;
        if (dpdk_ctx* ctx = _initialising.load())
            ctx->cancel_init(); // ends its link wait
    }

    static std::atomic<int> _signal;
    static int _pipe[2];
    static std::atomic<dpdk_ctx*> _initialising;
};

std::atomic<int> stop_signals::_signal{0};
int stop_signals::_pipe[2] = {-1, -1};
std::atomic<dpdk_ctx*> stop_signals::_initialising{nullptr};

// A stop signal taken while the program did something else than waiting for
// the key: the program tears down and ends with 128 + the signal's number.
class interrupted : public std::runtime_error
{
public:
    interrupted(int sig, const std::string& step)
        : std::runtime_error(std::string("Interrupted by ") + stop_signals::name(sig) + " "
                             + step),
          signal(sig)
    {
    }
    const int signal;
};

void check_stop(const char* step)
{
    if (const int sig = stop_signals::received())
        throw interrupted(sig, step);
}

// "Press any key to quit...": one character of standard input, its end, or
// a stop signal.
void wait_for_key()
{
    if (stop_signals::received())
        return;
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_signals::fd(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents != 0 && !stop_signals::received())
        std::cin.get(); // end of input counts as the key
}

// The send attach waits for ARP, up to half a minute. It runs on a thread of
// its own while this one watches for a stop signal, which stops the service:
// the attach then ends at once and the program tears down.
void attach_send_interruptible(const dpdk_io_service::sptr& service,
    const std::shared_ptr<ixo::transport::io_service>& io_srv,
    const udp_dpdk_link::sptr& link)
{
    auto attach = std::async(std::launch::async, [&] { io_srv->attach_send_link(link); });
    while (attach.wait_for(SIGNAL_CHECK_PERIOD) != std::future_status::ready) {
        if (const int sig = stop_signals::received()) {
            IXO_LOG_WARNING("DPDK_PORT_TEST",
                stop_signals::name(sig) << ": stopping the I/O service to end the send attach");
            service->stop();
            attach.wait();
            throw interrupted(sig, "while attaching the UDP send link");
        }
    }
    attach.get();
}

// --remote-port: a decimal number 1..65535, nothing else.
void check_remote_port(const std::string& text)
{
    const bool digits = !text.empty() && text.size() <= 5
                        && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long value = digits ? std::stoul(text) : 0;
    if (value < 1 || value > MAX_UDP_PORT)
        throw ixo::value_error("--remote-port must be a UDP port number in 1..65535, not \""
                               + text + "\"");
}

struct options
{
    std::string args;
    std::string remote_addr;
    std::string remote_port;
    size_t frame_size;
    bool no_detach = false;
};

void servicer(service_queue* servq)
{
    // The termination request, once taken. It stays allocated until it is
    // completed, so its address identifies it after it was put back as
    // REASON_NONE.
    wait_req* term_req = nullptr;
    while (true) {
        wait_req* req = servq->take();
        if (req == nullptr) {
            if (servicer_abort.load())
                return;
            sched_yield();
            continue;
        }
        switch (static_cast<uint32_t>(req->reason)) {
        case REASON_COUNT_INCREMENT:
            ++*static_cast<int*>(req->data);
            break;
        case REASON_NONE:
            break;
        case REASON_SERVICER_END:
            term_req = req;
            break;
        default:
            std::cout << "ERROR: Received unexpected service request type" << std::endl;
            throw ixo::runtime_error("Unexpected service request type");
        }
        const bool ending = (req == term_req);
        const int ret     = servq->complete(req);
        if (ret == 1) {
            if (ending)
                return;
        } else if (ret == -ENOBUFS) {
            req->reason = REASON_NONE;
            while (servq->reinsert(req) != 0) {
            }
        }
        // -EAGAIN: back in the queue as REASON_NONE, completed when taken again.
    }
}

void requester(service_queue* servq)
{
    int count     = 0;
    wait_req* req = wait_req_create(static_cast<wait_reason>(REASON_COUNT_INCREMENT), &count);
    if (req == nullptr)
        throw ixo::runtime_error("Could not allocate wait_req for the count increment request");
    std::cout << "Requesting count increment" << std::endl;
    servq->submit(req, NO_TIMEOUT_US);
    if (count == 1)
        std::cout << "PASS: Count=1" << std::endl;
    wait_req_unref(req);

    std::cout << "Requesting termination" << std::endl;
    req = wait_req_create(static_cast<wait_reason>(REASON_SERVICER_END), nullptr);
    if (req == nullptr)
        throw ixo::runtime_error("Could not allocate wait_req for the termination request");
    const int ret = servq->submit(req, NO_TIMEOUT_US);
    wait_req_unref(req);
    if (ret != 0)
        throw ixo::runtime_error("Could not submit the termination request to the service queue");
}

void test_service_queue()
{
    std::cout << "Now testing the service queue..." << std::endl;
    auto servq = std::make_unique<service_queue>(SELF_TEST_QUEUE_DEPTH, rte_lcore_id());
    std::thread servicer_thread(servicer, servq.get());
    try {
        requester(servq.get());
    } catch (...) {
        servicer_abort = true;
        servicer_thread.join();
        throw;
    }
    servicer_thread.join();
    std::cout << "PASS: Service thread terminated" << std::endl;
}

void test_udp_link(dpdk_ctx::sptr& ctx, const options& opts)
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
    // The link's own error names sizes only: say first what fixes it.
    if (const dpdk_port* route = ctx->get_route(opts.remote_addr)) {
        const size_t room = route->mtu() > HDR_SIZE_UDP_IPV4 ? route->mtu() - HDR_SIZE_UDP_IPV4 : 0;
        if (opts.frame_size > room)
            IXO_LOG_ERROR("DPDK", "--frame-size " << opts.frame_size << " does not fit port "
                                  << route->id() << "'s MTU of " << route->mtu()
                                  << ": use --frame-size " << room << ", or raise dpdk_mtu to "
                                  << opts.frame_size + HDR_SIZE_UDP_IPV4
                                  << " if the device takes it");
    }
    udp_dpdk_link::sptr link = udp_dpdk_link::make(opts.remote_addr, opts.remote_port, params);

    std::cout << "Attaching UDP send link..." << std::endl;
    attach_send_interruptible(service, io_srv, link);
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
    ctx.reset();
    // The link goes last, on leaving this scope.
}

int run(int argc, char* argv[])
{
    options opts;
    po::options_description desc("Allowed options",
        po::options_description::m_default_line_length,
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
    ;
    // clang-format on
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);

    if (vm.count("help")) {
        std::cout << desc << std::endl;
        return 0;
    }
    check_remote_port(opts.remote_port);

    const ixo::device_addr_t user_args(opts.args);
    dpdk_ctx::sptr ctx = dpdk_ctx::get();
    stop_signals::set_initialising(ctx.get());
    try {
        ctx->init(ixo::device_addr_t(opts.args));
    } catch (...) {
        stop_signals::set_initialising(nullptr);
        check_stop("while DPDK was brought up"); // a cancelled init
        throw;
    }
    stop_signals::set_initialising(nullptr);
    check_stop("while DPDK was brought up");

    dpdk_port* port0 = ctx->get_port(0);
    if (port0 == nullptr) {
        ixo::log::flush();
        std::cerr << "Error: Port 0 is not configured: its NIC needs a \"dpdk_ipv4\" setting"
                  << std::endl;
        return 1;
    }
    std::cout << "Port 0 MTU: " << port0->mtu() << std::endl;
    std::cout << "Port 0 Link up: " << ctx->get_port_link_status(0) << std::endl;
    std::cout << std::endl;

    test_service_queue();
    test_udp_link(ctx, opts);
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
