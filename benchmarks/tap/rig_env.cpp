#include "common/kernel_udp.hpp"
#include "tap/tap_bench.hpp"
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace ixo { namespace bench {

namespace {

// How long the rig may take to configure the kernel end of a tap.
constexpr auto KERNEL_SIDE_TIMEOUT = std::chrono::seconds(30);

bool interface_of(const std::string& addr, std::string& ifname)
{
    struct in_addr want;
    if (::inet_pton(AF_INET, addr.c_str(), &want) != 1)
        return false;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<struct sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == want.s_addr) {
            ifname = it->ifa_name;
            found  = true;
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

void print_result(const std::string& name, double value)
{
    std::printf("RESULT %s %.6g\n", name.c_str(), value);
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
    struct timespec ts;
    ts.tv_sec  = static_cast<time_t>(t / 1000000000u);
    ts.tv_nsec = static_cast<long>(t % 1000000000u);
    // steady_clock is CLOCK_MONOTONIC on Linux.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void wait_kernel_side()
{
    const auto deadline = std::chrono::steady_clock::now() + KERNEL_SIDE_TIMEOUT;
    const char* ready   = std::getenv("IXO_RIG_READY");
    for (;;) {
        if (ready == nullptr || ::access(ready, F_OK) == 0) {
            // Bindable once duplicate address detection is done.
            try {
                kernel_udp probe(KERNEL_ADDR);
                return;
            } catch (const std::exception&) {
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(std::string("the kernel side never got ") + KERNEL_ADDR);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void pin_kernel_neighbour(const std::string& port_addr, const struct rte_ether_addr& port_mac)
{
    std::string ifname;
    if (!interface_of(KERNEL_ADDR, ifname))
        throw std::runtime_error(std::string("no kernel interface holds ") + KERNEL_ADDR);
    char mac[RTE_ETHER_ADDR_FMT_SIZE];
    rte_ether_format_addr(mac, sizeof(mac), &port_mac);
    const std::string cmd =
        "ip neigh replace " + port_addr + " lladdr " + mac + " dev " + ifname + " nud permanent";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("failed: " + cmd);
}

struct rte_ether_addr kernel_mac_of(const std::string& addr)
{
    std::string ifname;
    if (!interface_of(addr, ifname))
        throw std::runtime_error("no kernel interface holds " + addr);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    const bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw std::runtime_error("no MAC for " + ifname);
    struct rte_ether_addr mac;
    std::memcpy(mac.addr_bytes, ifr.ifr_hwaddr.sa_data, RTE_ETHER_ADDR_LEN);
    return mac;
}

}} // namespace ixo::bench
