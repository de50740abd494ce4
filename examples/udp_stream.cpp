// A send-only streamer: it brings the DPDK context up, makes a UDP link to
// the device, attaches only its send side and streams numbered datagrams
// through a send client, as fast as the link takes them or at a given rate.
// Built against the installed package alone:
//   g++ -std=c++17 udp_stream.cpp $(pkg-config --cflags --libs ixo-transport)
//
//   udp_stream [--device ADDR:PORT] [--count N] [--size BYTES] [--rate PER_SECOND]
//              [--check] [--args "use_dpdk=1,..."]
//   udp_stream --help   (every option with its default)
//
// --check plays the receiving device as well, with a kernel UDP socket bound
// to ADDR:PORT (for the test rig, whose kernel sits on the far side of the
// port), and exits 0 only when every datagram arrived intact and in order.
// Ctrl-C ends a wait for the device's ARP reply and the stream.
#include <ixo/device_addr.hpp>
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/io_service.hpp>
#include <ixolib/transport/udp_link.hpp>
#include "example_support.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace ixo::transport;
using steady = std::chrono::steady_clock;
using namespace example;

namespace {

constexpr size_t NUM_FRAMES = 64;
constexpr int RCVBUF_BYTES  = 8 << 20; // the kernel socket holds the stream while its reader is off CPU
constexpr int DRAIN_WAIT_MS = 1000;    // after the last send, for stragglers

struct options
{
    std::string device_addr = "192.168.10.2";
    std::string device_port = "49600";
    unsigned long count     = 1000;
    unsigned long size      = 1000; // UDP payload bytes; the link's frame size
    unsigned long rate      = 0;    // datagrams per second, 0: as fast as the link takes them
    bool check              = false;
    std::string args        = "use_dpdk=1";
};

parsed parse(int argc, char** argv, options& opt)
{
    const std::string device = opt.device_addr + ":" + opt.device_port;
    return parse_options(argc, argv, "udp_stream",
        "Streams numbered datagrams to the device through a send client; exits 0 when all were sent\n"
        "(with --check: when all arrived intact and in order).",
        {
            {"device", "ADDR:PORT", "the device's address and UDP port", device,
                endpoint_into(opt.device_addr, opt.device_port)},
            {"count", "N", "datagrams to send, 1 or more", std::to_string(opt.count),
                number_into(opt.count, 1, UINT32_MAX)},
            size_option(opt.size),
            {"rate", "PER_SECOND", "datagrams per second, 0 as fast as the link takes them",
                std::to_string(opt.rate), number_into(opt.rate, 0, UINT32_MAX)},
            {"check", nullptr, "play the device too: a kernel socket on ADDR:PORT checks every datagram",
                "off", flag_into(opt.check)},
            args_option(opt.args),
        });
}

// Ctrl-C: end whatever waits on the network, then the stream.
std::atomic<dpdk::context*> g_ctx{nullptr};
std::atomic<bool> g_stop{false};

void on_signal(int)
{
    g_stop = true;
    if (dpdk::context* ctx = g_ctx.load())
        ctx->cancel_waits(); // async-signal-safe
}

// The receiving device as a kernel socket bound to ADDR:PORT. Signals ready
// once bound (false if it never could); counts until every datagram came or
// none came for DRAIN_WAIT_MS after the sender finished.
void sink_device(const options& opt,
    const cpu_set_t& main_lcore_cpus,
    std::promise<bool>& ready,
    const std::atomic<bool>& sent_all,
    const std::atomic<bool>& stop,
    tally& t)
{
    leave_main_lcore_cpu(main_lcore_cpus);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    bool bound = fd >= 0 && to_sockaddr(opt.device_addr, opt.device_port, sa);
    if (bound && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &RCVBUF_BYTES, sizeof(RCVBUF_BYTES)) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RCVBUF_BYTES, sizeof(RCVBUF_BYTES));
    // The address may still be settling in (duplicate address detection).
    for (int tries = 0; bound && tries < 1000; ++tries) {
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0)
            break;
        if (tries == 999)
            bound = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready.set_value(bound);

    std::vector<uint8_t> buf(65536);
    auto deadline = steady::time_point::max();
    while (bound && !stop && t.in_order < opt.count && steady::now() < deadline) {
        if (sent_all && deadline == steady::time_point::max())
            deadline = steady::now() + std::chrono::milliseconds(DRAIN_WAIT_MS);
        struct pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0)
            continue;
        t.add(seq_of(buf.data(), static_cast<size_t>(n), opt.size));
    }
    t.finish(opt.count);
    if (fd >= 0)
        ::close(fd);
}

int run(const options& opt, const dpdk::context::sptr& ctx)
{
    ctx->init(ixo::device_addr_t(opt.args)); // settings over the preference files
    wait_for_rig();
    cpu_set_t main_lcore_cpus; // where init left this thread
    sched_getaffinity(0, sizeof(main_lcore_cpus), &main_lcore_cpus);

    std::atomic<bool> sent_all{false};
    std::promise<bool> device_ready;
    tally t;
    device_thread device;
    if (opt.check) {
        device.thread = std::thread(sink_device, std::cref(opt), std::cref(main_lcore_cpus),
            std::ref(device_ready), std::cref(sent_all), std::cref(device.stop), std::ref(t));
        if (!device_ready.get_future().get()) {
            std::fprintf(
                stderr, "udp_stream: cannot bind %s:%s\n", opt.device_addr.c_str(), opt.device_port.c_str());
            return 1;
        }
    }

    // The frame size is the datagram size: a size the port's MTU cannot
    // carry is refused here, with the limit in the message.
    link_params_t params;
    params.recv_frame_size = params.send_frame_size = opt.size;
    params.num_recv_frames = params.num_send_frames = NUM_FRAMES;
    auto link = dpdk::udp_link::make(opt.device_addr, opt.device_port, params); // port chosen by route
    auto srv  = ctx->get_io_service(link.port_id());
    srv->attach_send_link(link); // resolves the device's MAC by ARP; the receive side stays unused

    // Send: the worker transmits each filled frame through the link.
    auto tx = srv->make_send_client(link, NUM_FRAMES);

    const auto start   = steady::now();
    unsigned long sent = 0;
    while (sent < opt.count && !g_stop) {
        if (opt.rate > 0) // datagram n leaves n / rate seconds after the first
            std::this_thread::sleep_until(
                start + std::chrono::nanoseconds(uint64_t(sent) * 1000000000ull / opt.rate));
        frame_buff::uptr out = tx->get_send_buff(100); // waits for a free buffer
        if (!out)
            continue; // none free yet: wait again, unless stopped
        fill(static_cast<uint8_t*>(out->data()), opt.size, static_cast<uint32_t>(sent));
        out->set_packet_size(opt.size);
        tx->release_send_buff(std::move(out));
        ++sent;
    }
    const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    sent_all        = true;

    tx.reset(); // destroy clients before detaching the link
    srv->detach_send_link(link);
    device.join(); // the kernel socket takes the last datagrams

    if (!opt.check) {
        std::printf("udp_stream: sent %lu datagrams of %lu bytes to %s:%s from local port %u in %.1f ms\n",
            sent, opt.size, opt.device_addr.c_str(), opt.device_port.c_str(), link.local_port(), ms);
        return sent == opt.count ? 0 : 1;
    }
    std::printf("udp_stream: %lu of %lu datagrams arrived intact and in order at %s:%s "
                "(%lu bytes each from local port %u in %.1f ms; %lu lost, %lu damaged, %lu out of order)\n",
        t.in_order, opt.count, opt.device_addr.c_str(), opt.device_port.c_str(), opt.size, link.local_port(),
        ms, t.lost, t.damaged, t.out_of_order);
    if (t.in_order != opt.count)
        print_link_counters("udp_stream", link);
    return t.in_order == opt.count ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    options opt;
    switch (parse(argc, argv, opt)) {
        case parsed::help: return 0;
        case parsed::bad: return 2;
        case parsed::ok: break;
    }
    sched_getaffinity(0, sizeof(g_cpus_before_init), &g_cpus_before_init); // before init pins us
    auto ctx = dpdk::context::get(); // outlives every use the signal handler makes of it
    g_ctx    = ctx.get();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    int status = 1;
    try {
        status = run(opt, ctx);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "udp_stream: %s\n", ixo::what_with_causes(e).c_str());
    }
    g_ctx = nullptr;
    return status;
}
