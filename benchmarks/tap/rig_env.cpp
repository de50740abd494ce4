#include "tap/tap_bench.hpp"
#include "kernel_peer.hpp"
#include "rig_env.hpp"
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace ixo { namespace bench {

namespace {

// How long the rig may take to configure the kernel end of a tap.
constexpr int KERNEL_SIDE_TIMEOUT_MS = 30000;

// The kernel interface holding addr; raises if there is none.
std::string interface_of(const std::string& addr, struct rte_ether_addr& mac)
{
    std::string ifname;
    if (!test::find_interface(addr, ifname, mac))
        throw std::runtime_error("no kernel interface holds " + addr);
    return ifname;
}

} // namespace

void print_result(const std::string& name, double value)
{
    std::printf("RESULT %s %.6g\n", name.c_str(), value);
    // A piped stdout is fully buffered, so without the flush a line could wait until exit.
    std::fflush(stdout);
}

uint64_t now_ns()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void sleep_until_ns(uint64_t t)
{
    // The deadline is absolute: a retry after a signal does not lengthen the sleep, and a past t
    // returns at once. For example, t = 1500000000 splits into 1 s and 500000000 ns.
    struct timespec ts;
    ts.tv_sec  = static_cast<time_t>(t / 1000000000u);
    ts.tv_nsec = static_cast<long>(t % 1000000000u);
    // steady_clock is CLOCK_MONOTONIC on Linux.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void wait_kernel_side()
{
    // The waits run in turn, each with its own 30 s limit.
    if (!test::wait_rig_ready(KERNEL_SIDE_TIMEOUT_MS)
        || !test::wait_bindable(KERNEL_ADDR, KERNEL_SIDE_TIMEOUT_MS))
        throw std::runtime_error(std::string("the kernel side never got ") + KERNEL_ADDR);
}

uint64_t kernel_queue_drops()
{
    struct rte_ether_addr mac;
    const std::string ifname = interface_of(KERNEL_ADDR, mac);
    uint64_t drops           = 0;
    // The qdisc's own count ("dropped N," in each qdisc's statistics)...
    if (FILE* tc = ::popen(("tc -s qdisc show dev " + ifname + " 2>/dev/null").c_str(), "r")) {
        char word[128];
        bool next_is_count = false;
        while (std::fscanf(tc, "%127s", word) == 1) {
            if (next_is_count)
                drops += std::strtoull(word, nullptr, 10);
            next_is_count = std::strcmp(word, "dropped") == 0;
        }
        ::pclose(tc);
    }
    // ...and the device's, for frames its queue to the port had no room for.
    std::ifstream sys("/sys/class/net/" + ifname + "/statistics/tx_dropped");
    uint64_t tx_dropped = 0;
    if (sys >> tx_dropped)
        drops += tx_dropped;
    return drops;
}

void pin_kernel_neighbour(const std::string& port_addr, const struct rte_ether_addr& port_mac)
{
    struct rte_ether_addr kernel_mac;
    const std::string ifname = interface_of(KERNEL_ADDR, kernel_mac);
    char mac[RTE_ETHER_ADDR_FMT_SIZE];
    rte_ether_format_addr(mac, sizeof(mac), &port_mac);
    // "replace" works whether or not the kernel already has an entry for port_addr.
    const std::string cmd =
        "ip neigh replace " + port_addr + " lladdr " + mac + " dev " + ifname + " nud permanent";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("failed: " + cmd);
}

struct rte_ether_addr kernel_mac_of(const std::string& addr)
{
    struct rte_ether_addr mac;
    interface_of(addr, mac);
    return mac;
}

}} // namespace ixo::bench
