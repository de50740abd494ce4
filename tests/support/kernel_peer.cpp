#include "kernel_peer.hpp"
#include <rte_byteorder.h>
#include <rte_ip.h>
#include <rte_udp.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ixo { namespace test {

namespace {

// Reads errno as it stands, so call it straight after the failing call, before anything that may
// change errno.
std::runtime_error sys_error(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

// A poll error, such as an interrupting signal, gives false just as a timeout does.
bool wait_readable(int fd, int timeout_ms)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeout_ms) > 0 && (pfd.revents & POLLIN);
}

struct sockaddr_in ipv4_sockaddr(const std::string& addr, uint16_t port)
{
    struct sockaddr_in sa = {};
    sa.sin_family         = AF_INET;
    sa.sin_port           = htons(port);
    // inet_pton returns 1 only for a complete dotted address; host names are not looked up, so
    // "localhost" raises too.
    if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + addr);
    return sa;
}

uint32_t ipv4_of(const std::string& text)
{
    return ntohl(ipv4_sockaddr(text, 0).sin_addr.s_addr);
}

kernel_udp_socket::kernel_udp_socket(const std::string& bind_addr, uint16_t port, int buffer_bytes)
{
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        throw sys_error("socket");
    const int on = 1;
    ::setsockopt(_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // The FORCE options pass the system's buffer limit but need a privilege; without it the plain
    // option is used, which the kernel caps silently.
    if (::setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof(buffer_bytes)) != 0)
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    if (::setsockopt(_fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_bytes, sizeof(buffer_bytes)) != 0)
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
    struct sockaddr_in sa = ipv4_sockaddr(bind_addr, port);
    if (::bind(_fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
        // The message is built before close(), which may overwrite errno. The destructor does not
        // run for a constructor that throws, so the descriptor is closed here.
        const auto err = sys_error("bind " + bind_addr);
        ::close(_fd);
        throw err;
    }
    // With port 0 the kernel picks the port at bind, so the real number is read back.
    socklen_t len = sizeof(sa);
    ::getsockname(_fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    _port = ntohs(sa.sin_port);
}

kernel_udp_socket::~kernel_udp_socket()
{
    if (_fd >= 0)
        ::close(_fd);
}

void kernel_udp_socket::send_to(const std::string& addr, uint16_t port, const void* data, size_t len)
{
    struct sockaddr_in sa = ipv4_sockaddr(addr, port);
    const ssize_t n       = ::sendto(_fd, data, len, 0, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    if (n != static_cast<ssize_t>(len))
        throw sys_error("sendto " + addr);
}

// A result of 0 is an empty datagram, not the end of anything. A datagram longer than cap is cut
// and its rest is lost.
ssize_t kernel_udp_socket::recv(void* buf, size_t cap, int timeout_ms)
{
    if (!wait_readable(_fd, timeout_ms))
        return -1;
    return ::recv(_fd, buf, cap, 0);
}

size_t kernel_udp_socket::drain(int quiet_ms)
{
    size_t count = 0;
    char buf[2048];
    // Testing for >= 0 counts empty datagrams as well. The quiet time starts afresh after each
    // datagram, and cutting long ones to buf does not change the count.
    while (recv(buf, sizeof(buf), quiet_ms) >= 0)
        ++count;
    return count;
}

raw_link_socket::raw_link_socket(const std::string& ifname, uint16_t protocol)
{
    _ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (_ifindex == 0)
        throw sys_error("if_nametoindex " + ifname);
    // SOCK_RAW keeps the Ethernet header in the data in both directions, so callers handle
    // complete frames.
    _fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol));
    if (_fd < 0)
        throw sys_error("AF_PACKET socket");
    struct sockaddr_ll sll = {};
    sll.sll_family         = AF_PACKET;
    sll.sll_protocol       = htons(protocol);
    sll.sll_ifindex        = _ifindex;
    // Binding ties the socket to this one interface.
    if (::bind(_fd, reinterpret_cast<struct sockaddr*>(&sll), sizeof(sll)) != 0) {
        const auto err = sys_error("bind AF_PACKET " + ifname);
        ::close(_fd);
        throw err;
    }
}

raw_link_socket::~raw_link_socket()
{
    if (_fd >= 0)
        ::close(_fd);
}

void raw_link_socket::send_frame(const std::vector<uint8_t>& frame)
{
    struct sockaddr_ll sll = {};
    sll.sll_family         = AF_PACKET;
    sll.sll_ifindex        = _ifindex;
    sll.sll_halen          = RTE_ETHER_ADDR_LEN;
    std::memcpy(sll.sll_addr, frame.data(), RTE_ETHER_ADDR_LEN);
    const ssize_t n =
        ::sendto(_fd, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr*>(&sll), sizeof(sll));
    if (n != static_cast<ssize_t>(frame.size()))
        throw sys_error("AF_PACKET sendto");
}

std::vector<uint8_t> raw_link_socket::recv_incoming(int timeout_ms)
{
    std::vector<uint8_t> frame(2048);
    while (wait_readable(_fd, timeout_ms)) {
        struct sockaddr_ll sll = {};
        socklen_t len          = sizeof(sll);
        const ssize_t n =
            ::recvfrom(_fd, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr*>(&sll), &len);
        if (n < 0)
            break;
        if (sll.sll_pkttype == PACKET_OUTGOING)
            continue;
        frame.resize(static_cast<size_t>(n));
        return frame;
    }
    return {};
}

bool find_interface(const std::string& addr, std::string& ifname, struct rte_ether_addr& mac)
{
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    const uint32_t want = htonl(ipv4_of(addr));
    bool found          = false;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<struct sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr != want)
            continue;
        ifname = it->ifa_name;
        found  = true;
        break;
    }
    ::freeifaddrs(list);
    if (!found)
        return false;
    const int fd     = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    const bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    if (fd >= 0)
        ::close(fd);
    if (ok)
        std::memcpy(mac.addr_bytes, ifr.ifr_hwaddr.sa_data, RTE_ETHER_ADDR_LEN);
    return ok;
}

std::vector<uint8_t> build_udp_frame(const frame_addrs& a, const std::vector<uint8_t>& payload)
{
    const size_t hdrs = sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr) + sizeof(rte_udp_hdr);
    std::vector<uint8_t> frame(hdrs + payload.size());
    auto* eth           = reinterpret_cast<rte_ether_hdr*>(frame.data());
    auto* ip            = reinterpret_cast<rte_ipv4_hdr*>(eth + 1);
    auto* udp           = reinterpret_cast<rte_udp_hdr*>(ip + 1);
    eth->dst_addr       = a.dst_mac;
    eth->src_addr       = a.src_mac;
    eth->ether_type     = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
    ip->version_ihl     = RTE_IPV4_VHL_DEF;
    ip->type_of_service = 0;
    ip->total_length =
        rte_cpu_to_be_16(static_cast<uint16_t>(sizeof(rte_ipv4_hdr) + sizeof(rte_udp_hdr) + payload.size()));
    ip->packet_id       = 0;
    ip->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG);
    ip->time_to_live    = 64;
    ip->next_proto_id   = IPPROTO_UDP;
    ip->src_addr        = rte_cpu_to_be_32(a.src_ipv4);
    ip->dst_addr        = rte_cpu_to_be_32(a.dst_ipv4);
    udp->src_port       = rte_cpu_to_be_16(a.src_port);
    udp->dst_port       = rte_cpu_to_be_16(a.dst_port);
    udp->dgram_len      = rte_cpu_to_be_16(static_cast<uint16_t>(sizeof(rte_udp_hdr) + payload.size()));
    udp->dgram_cksum    = 0; // none: the receiver does not check it
    std::memcpy(frame.data() + hdrs, payload.data(), payload.size());
    fix_ipv4_checksum(frame);
    return frame;
}

void fix_ipv4_checksum(std::vector<uint8_t>& frame)
{
    auto* ip         = reinterpret_cast<rte_ipv4_hdr*>(frame.data() + sizeof(rte_ether_hdr));
    ip->hdr_checksum = 0;
    ip->hdr_checksum = rte_ipv4_cksum(ip);
}

}} // namespace ixo::test
