// A receive-only checker: it brings the DPDK context up, makes a UDP link on
// one port with a fixed local UDP port, attaches only its receive side and
// takes numbered datagrams from a receive client, checking their count,
// order and content. Built against the installed package alone:
//   g++ -std=c++17 udp_check.cpp $(pkg-config --cflags --libs ixo-transport)
//
//   udp_check [--port ID] [--local ADDR:PORT] [--device ADDR:PORT] [--count N]
//             [--size BYTES] [--timeout MS] [--feed] [--rate PER_SECOND]
//             [--args "use_dpdk=1,..."]
//   udp_check --help    (every option with its default)
//
// The link runs on DPDK port ID and takes the datagrams sent to its local
// UDP port; ADDR of --local is the port's own address, which only --feed
// uses. --feed plays the sending device as well, with a kernel UDP socket
// bound to the device's ADDR:PORT that sends the N datagrams to --local (for
// the test rig, whose kernel sits on the far side of the port), at --rate
// datagrams per second (default 20000: UDP has no flow control, so a sender
// faster than the reader loses datagrams in the client). Ends when N
// intact datagrams have come, or none has for MS milliseconds; exits 0 only
// when all N arrived intact and in order.
#include <ixo/device_addr.hpp>
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/io_service.hpp>
#include <ixolib/transport/udp_link.hpp>
#include "example_support.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// The frames the client holds for us: at the feeder's default rate, 25 ms
// of datagrams, for the times this thread is not on its CPU.
constexpr size_t NUM_FRAMES = 512;

struct options
{
    unsigned long port_id   = 1; // the rig's port toward 192.168.10.2
    std::string local_addr  = "192.168.10.1";
    std::string local_port  = "50000";
    std::string device_addr = "192.168.10.2";
    std::string device_port = "49600";
    unsigned long count     = 1000;
    unsigned long size      = 1000;  // UDP payload bytes; the link's frame size
    unsigned long timeout   = 2000;  // ms without a datagram before giving up
    unsigned long rate      = 20000; // --feed: datagrams per second, 0: as fast as it can
    bool feed               = false;
    std::string args        = "use_dpdk=1";
};

parsed parse(int argc, char** argv, options& opt)
{
    const std::string local  = opt.local_addr + ":" + opt.local_port;
    const std::string device = opt.device_addr + ":" + opt.device_port;
    return parse_options(argc, argv, "udp_check",
        "Takes numbered datagrams from a receive client on a fixed local UDP port and checks count,\n"
        "order and content; exits 0 only when all arrived intact and in order.",
        {
            {"port", "ID", "the DPDK port of the link", std::to_string(opt.port_id),
                number_into(opt.port_id, 0, UINT16_MAX)},
            {"local", "ADDR:PORT", "the port's own address and the link's local UDP port (0: any)", local,
                endpoint_into(opt.local_addr, opt.local_port)},
            {"device", "ADDR:PORT", "the sending device's address and UDP port", device,
                endpoint_into(opt.device_addr, opt.device_port)},
            {"count", "N", "datagrams expected, 1 or more", std::to_string(opt.count),
                number_into(opt.count, 1, UINT32_MAX)},
            size_option(opt.size),
            {"timeout", "MS", "give up when nothing has come for this long", std::to_string(opt.timeout),
                number_into(opt.timeout, 0, INT32_MAX)},
            {"feed", nullptr, "play the device too: a kernel socket on ADDR:PORT sends the datagrams", "off",
                flag_into(opt.feed)},
            {"rate", "PER_SECOND", "--feed: datagrams per second, 0 as fast as it can",
                std::to_string(opt.rate), number_into(opt.rate, 0, UINT32_MAX)},
            args_option(opt.args),
        });
}

// The sending device as a kernel socket bound to the device's ADDR:PORT,
// sending to the port's address and the link's local port.
// Signals ready once bound (false if it never could). Datagrams the kernel
// sends while it still asks the port's MAC by ARP may come late or not at
// all, so the first goes alone and the rest follow once it has arrived (or
// the wait is over), at the rate asked.
void feed_device(const options& opt,
    uint16_t local_port,
    const cpu_set_t& main_lcore_cpus,
    std::promise<bool>& ready,
    const std::atomic<unsigned long>& received,
    const std::atomic<bool>& stop)
{
    leave_main_lcore_cpu(main_lcore_cpus);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in from, to;
    bool bound = fd >= 0 && to_sockaddr(opt.device_addr, opt.device_port, from)
        && to_sockaddr(opt.local_addr, std::to_string(local_port), to);
    // The address may still be settling in (duplicate address detection).
    for (int tries = 0; bound && tries < 1000; ++tries) {
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&from), sizeof(from)) == 0)
            break;
        if (tries == 999)
            bound = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready.set_value(bound);

    std::vector<uint8_t> buf(opt.size);
    auto start = steady::now();
    for (uint32_t seq = 0; bound && !stop && seq < opt.count; ++seq) {
        if (opt.rate > 0 && seq > 1) // datagram n leaves (n - 1) / rate seconds after the second
            std::this_thread::sleep_until(
                start + std::chrono::nanoseconds(uint64_t(seq - 1) * 1000000000ull / opt.rate));
        fill(buf.data(), buf.size(), seq);
        // A full socket buffer (ENOBUFS) is the kernel asking to wait a little.
        while (
            ::sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) < 0
            && errno == ENOBUFS)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const auto until = steady::now() + std::chrono::milliseconds(opt.timeout);
        while (seq == 0 && received.load() == 0 && !stop && steady::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (seq == 0)
            start = steady::now();
    }
    if (fd >= 0)
        ::close(fd);
}

int run(const options& opt)
{
    auto ctx = dpdk::context::get();
    ctx->init(ixo::device_addr_t(opt.args)); // settings over the preference files
    wait_for_rig();
    cpu_set_t main_lcore_cpus; // where init left this thread
    sched_getaffinity(0, sizeof(main_lcore_cpus), &main_lcore_cpus);

    // The frame size is the datagram size: a size the port's MTU cannot
    // carry is refused here, with the limit in the message.
    link_params_t params;
    params.recv_frame_size = params.send_frame_size = opt.size;
    params.num_recv_frames = params.num_send_frames = NUM_FRAMES;
    auto link                                       = dpdk::udp_link::make(
                                              static_cast<uint16_t>(opt.port_id), opt.device_addr, opt.device_port, opt.local_port, params);
    auto srv = ctx->get_io_service(link.port_id());
    srv->attach_recv_link(link); // opens the flow (port address, local UDP port); no ARP

    // Receive: accept every frame; released frames go back to the link.
    auto rx = srv->make_recv_client(link, NUM_FRAMES);

    std::atomic<unsigned long> received{0};
    std::promise<bool> device_ready;
    device_thread device;
    if (opt.feed) {
        device.thread = std::thread(feed_device, std::cref(opt), link.local_port(),
            std::cref(main_lcore_cpus), std::ref(device_ready), std::cref(received), std::cref(device.stop));
        if (!device_ready.get_future().get()) {
            std::fprintf(stderr, "udp_check: cannot send from %s:%s to %s:%u\n", opt.device_addr.c_str(),
                opt.device_port.c_str(), opt.local_addr.c_str(), link.local_port());
            return 1;
        }
    }

    tally t;
    steady::time_point first, last;
    while (t.in_order < opt.count) {
        frame_buff::uptr in = rx->get_recv_buff(static_cast<int32_t>(opt.timeout));
        if (!in)
            break; // none came in time
        last = steady::now();
        if (received.fetch_add(1) == 0)
            first = last;
        t.add(seq_of(static_cast<const uint8_t*>(in->data()), in->packet_size(), opt.size));
        rx->release_recv_buff(std::move(in));
    }
    t.finish(opt.count);
    const double ms = std::chrono::duration<double, std::milli>(last - first).count();
    std::printf("udp_check: %lu of %lu datagrams arrived intact and in order at local port %u "
                "of port %u (%lu bytes each in %.1f ms; %lu lost, %lu damaged, %lu out of order)\n",
        t.in_order, opt.count, link.local_port(), link.port_id(), opt.size, ms, t.lost, t.damaged,
        t.out_of_order);

    if (t.in_order != opt.count)
        print_link_counters("udp_check", link);

    rx.reset(); // destroy clients before detaching the link
    srv->detach_recv_link(link);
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
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "udp_check: %s\n", ixo::what_with_causes(e).c_str());
        return 1;
    }
}
