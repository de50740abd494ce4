// ixo-linktest: after the self-test, does this host and its link carry the
// stream? Modes send, recv, reflect, rtt and throughput stream numbered,
// timestamped datagrams over the transport or a plain kernel socket and
// report rate, loss, reordering, damage and latency each second; host
// checks the host's set-up.
#include "endpoint.hpp"
#include "host_check.hpp"
#include "kernel_endpoint.hpp"
#include "modes.hpp"
#include "options.hpp"
#include "report.hpp"
#include "stop.hpp"
#include "transport_endpoint.hpp"
#include <ixo/device_addr.hpp>
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/version.hpp>
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

using namespace ixo::linktest;
namespace dpdk = ixo::transport::dpdk;

namespace {

// What the transport is brought up with when --args is not given: the
// preference files' DPDK section.
constexpr const char* DEFAULT_ARGS = "use_dpdk=1";
// In the test rig the kernel's end of each port is configured once the
// ports are up; the rig shows that with a file (IXO_RIG_READY).
constexpr int RIG_READY_WAIT_MS = 30000;

void wait_for_rig()
{
    const char* ready = std::getenv("IXO_RIG_READY");
    for (int i = 0; ready != nullptr && i < RIG_READY_WAIT_MS / 10 && ::access(ready, F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// init pins its thread to the main lcore's CPU, and threads made later
// inherit it. That CPU may be shared (the rig's main lcores all run on its
// first CPU): the stream's threads (this one, the rtt sender) go to the CPUs
// the process had before, less that one.
cpu_set_t g_cpus_before_init;
cpu_set_t g_main_lcore_cpus;

void leave_main_lcore_cpu()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &g_cpus_before_init) && !CPU_ISSET(cpu, &g_main_lcore_cpus))
            CPU_SET(cpu, &cpus);
    }
    if (CPU_COUNT(&cpus) == 0)
        cpus = g_cpus_before_init;
    pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
}

std::string far_text(const options& o)
{
    return o.remote_addr + ":" + (o.remote_port == 0 ? std::string("any") : std::to_string(o.remote_port));
}

int run_stream(const options& o)
{
    install_stop_signals();
    reporter rep(std::cout, o.json, mode_name(o.what));
    // The sides each mode uses; recv and reflect take from any port of
    // the far address when its port is 0.
    const bool sends    = o.what != mode::recv;
    const bool receives = o.what != mode::send;
    std::unique_ptr<endpoint> ep;
    dpdk::context::sptr ctx;
    try {
        if (o.kernel) {
            peer_addr remote;
            ::inet_pton(AF_INET, o.remote_addr.c_str(), &remote.ipv4);
            remote.port = htons(o.remote_port);
            // A connected socket for the modes that talk to one far end.
            const bool connect = o.what == mode::send || o.what == mode::rtt || o.what == mode::throughput;
            ep                 = kernel_endpoint::make(o.bind_addr, o.local_port, remote, connect, o.size);
        } else {
            sched_getaffinity(0, sizeof(g_cpus_before_init), &g_cpus_before_init);
            ctx = dpdk::context::get();
            stop_ends_waits_of(ctx.get());
            ctx->init(ixo::device_addr_t(o.args.empty() ? DEFAULT_ARGS : o.args));
            sched_getaffinity(0, sizeof(g_main_lcore_cpus), &g_main_lcore_cpus);
            wait_for_rig();
            ep = transport_endpoint::make(ctx, o.remote_addr, o.remote_port, o.local_port, o.size,
                transport_endpoint::sides{sends, receives});
            leave_main_lcore_cpu(); // the rtt sender, made later, inherits it
        }
    } catch (const std::exception& e) {
        const std::string cause = ixo::what_with_causes(e);
        std::cerr << "ixo-linktest: " << (stop_requested() ? "interrupted: " : "set-up failed: ") << cause
                  << std::endl;
        // The link's own text names frame sizes: say what the option needs.
        if (cause.find("max_frame_size") != std::string::npos)
            std::cerr << "ixo-linktest: --size " << o.size << " needs a port MTU of at least " << o.size + 42
                      << " (Ethernet, IPv4 and UDP headers)" << std::endl;
        stop_ends_waits_of(nullptr);
        return 2;
    }
    rep.start(ep->local_text(), ep->local_port(), far_text(o));
    int status = 2;
    try {
        status = run_mode(o, *ep, rep);
    } catch (const std::exception& e) {
        std::cerr << "ixo-linktest: " << ixo::what_with_causes(e) << std::endl;
        status = 2;
    }
    ep.reset();
    stop_ends_waits_of(nullptr);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    try {
        o = parse_options(argc, argv);
    } catch (const usage_error& e) {
        std::cerr << "ixo-linktest: " << e.what() << "\nTry 'ixo-linktest --help'." << std::endl;
        return 2;
    }
    if (o.help) {
        print_help(std::cout);
        return 0;
    }
    if (o.version) {
        std::cout << "ixo-linktest " << ixo::transport::version() << std::endl;
        return 0;
    }
    if (o.what == mode::host) {
        host_check_options h;
        h.args = o.args.empty() ? DEFAULT_ARGS : o.args;
        h.root = o.root;
        h.json = o.json;
        return run_host_checks(h, std::cout, std::cerr);
    }
    return run_stream(o);
}
