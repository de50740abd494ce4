// The client example of the README as a program: it brings the DPDK context
// up, makes a UDP link to the device, and sends numbered datagrams through a
// send client; the device echoes them, and a receive client takes each one
// back and checks it. Built against the installed package alone:
//   g++ -std=c++17 udp_echo.cpp $(pkg-config --cflags --libs ixo-transport)
//
//   udp_echo [--device ADDR:PORT] [--count N] [--echo] [--args "use_dpdk=1,..."]
//   udp_echo --help     (every option with its default)
//
// --echo plays the device as well, with a kernel UDP socket bound to ADDR:PORT
// (for the test rig, whose kernel sits on the far side of the port). Exits 0
// when every datagram came back intact.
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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <thread>

using namespace ixo::transport;
using example::device_thread;
using example::to_sockaddr;
using example::wait_for_rig;

namespace {

constexpr size_t FRAME_SIZE = 1458; // at most MTU 1500 - 42 bytes of headers
constexpr size_t NUM_FRAMES = 64;
constexpr size_t PAYLOAD    = 256;
constexpr int ECHO_WAIT_MS  = 1000; // per datagram, ARP on the way included

struct options
{
    std::string device_addr = "192.168.10.2";
    std::string device_port = "49600";
    unsigned long count     = 100;
    bool echo               = false;
    std::string args        = "use_dpdk=1";
};

// The command line (the usage printed for --help and for a bad one).
example::parsed parse(int argc, char** argv, options& opt)
{
    using namespace example;
    const std::string device = opt.device_addr + ":" + opt.device_port;
    return parse_options(argc, argv, "udp_echo",
        "Sends numbered datagrams to the device and checks each echo; exits 0 when all came back intact.",
        {
            {"device", "ADDR:PORT", "the device's address and UDP port", device,
                endpoint_into(opt.device_addr, opt.device_port)},
            {"count", "N", "datagrams to send, 1 or more", std::to_string(opt.count),
                number_into(opt.count, 1, UINT32_MAX)},
            {"echo", nullptr, "play the device too: a kernel socket on ADDR:PORT echoes every datagram",
                "off", flag_into(opt.echo)},
            args_option(opt.args),
        });
}

void fill(uint8_t* p, size_t len, uint32_t seq)
{
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(seq * 131u + i * 7u);
}

bool intact(const frame_buff& f, uint32_t seq)
{
    if (f.packet_size() != PAYLOAD)
        return false;
    uint8_t expected[PAYLOAD];
    fill(expected, PAYLOAD, seq);
    return std::memcmp(f.data(), expected, PAYLOAD) == 0;
}

// The device as a kernel socket that sends every datagram back where it came
// from, until stop is set. Signals ready once bound (false if it never could).
void echo_device(const options& opt, std::promise<bool>& ready, const std::atomic<bool>& stop)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    bool bound = fd >= 0 && to_sockaddr(opt.device_addr, opt.device_port, sa);
    // The address may still be settling in (duplicate address detection).
    for (int tries = 0; bound && tries < 1000; ++tries) {
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0)
            break;
        if (tries == 999)
            bound = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready.set_value(bound);
    while (bound && !stop.load()) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        uint8_t buf[2048];
        struct sockaddr_in from = {};
        socklen_t len           = sizeof(from);
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &len);
        if (n > 0)
            ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr*>(&from), len);
    }
    if (fd >= 0)
        ::close(fd);
}

int run(const options& opt)
{
    // The context and the service that polls the port routing to the device.
    auto ctx = dpdk::context::get();
    // init pins this thread to the main lcore's CPU, and threads made later
    // inherit that: give it back the CPUs the program was started with.
    cpu_set_t cpus;
    const bool placed = sched_getaffinity(0, sizeof(cpus), &cpus) == 0;
    ctx->init(ixo::device_addr_t(opt.args)); // settings over the preference files
    if (placed)
        pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
    wait_for_rig();

    std::promise<bool> device_ready;
    device_thread device;
    if (opt.echo) {
        device.thread =
            std::thread(echo_device, std::cref(opt), std::ref(device_ready), std::cref(device.stop));
        if (!device_ready.get_future().get()) {
            std::fprintf(
                stderr, "udp_echo: cannot bind %s:%s\n", opt.device_addr.c_str(), opt.device_port.c_str());
            return 1;
        }
    }

    link_params_t params;
    params.recv_frame_size = params.send_frame_size = FRAME_SIZE;
    params.num_recv_frames = params.num_send_frames = NUM_FRAMES;
    auto link = dpdk::udp_link::make(opt.device_addr, opt.device_port, params); // port chosen by route
    auto srv  = ctx->get_io_service(link.port_id()); // the service that polls that port
    srv->attach_send_link(link);                     // resolves the device's MAC by ARP
    srv->attach_recv_link(link);                     // opens the flow (port address, local UDP port)

    // Receive: accept every frame; released frames go back to the link.
    auto rx = srv->make_recv_client(link, NUM_FRAMES);
    // Send: the worker transmits each filled frame through the link.
    auto tx = srv->make_send_client(link, NUM_FRAMES);

    unsigned back = 0;
    for (uint32_t seq = 0; seq < opt.count; ++seq) {
        frame_buff::uptr out = tx->get_send_buff(-1); // waits for a free buffer
        fill(static_cast<uint8_t*>(out->data()), PAYLOAD, seq);
        out->set_packet_size(PAYLOAD);
        tx->release_send_buff(std::move(out));
        if (frame_buff::uptr in = rx->get_recv_buff(ECHO_WAIT_MS)) {
            back += intact(*in, seq) ? 1 : 0;
            rx->release_recv_buff(std::move(in));
        }
    }
    std::printf("udp_echo: %u of %lu datagrams came back intact from %s:%s (local port %u)\n", back,
        opt.count, opt.device_addr.c_str(), opt.device_port.c_str(), link.local_port());

    rx.reset(); // destroy clients before detaching the link
    tx.reset();
    srv->detach_send_link(link);
    srv->detach_recv_link(link);
    return back == opt.count ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    options opt;
    switch (parse(argc, argv, opt)) {
        case example::parsed::help: return 0;
        case example::parsed::bad: return 2;
        case example::parsed::ok: break;
    }
    try {
        return run(opt);
    } catch (const std::exception& e) {
        // The text and the cause the library attached (the sizes, the host).
        std::fprintf(stderr, "udp_echo: %s\n", ixo::what_with_causes(e).c_str());
        return 1;
    }
}
