// The kernel side of the rig as the transport's peer: plain UDP sockets, and a
// raw packet socket on the kernel's tap interface for frames no UDP socket can
// produce (and for watching what the port sends). For the tests, the
// benchmarks and the soak.
#pragma once

#include <rte_ether.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ixo { namespace test {

// A UDP socket bound to a kernel-side address (port 0: any free one).
class kernel_udp_socket
{
public:
    // Room for every datagram of a test window, so the kernel drops none.
    static constexpr int DEFAULT_BUFFER_BYTES = 8 << 20;

    // Receive and send buffers of buffer_bytes (beyond the kernel's limit
    // where the process may: root). Raises std::runtime_error.
    explicit kernel_udp_socket(
        const std::string& bind_addr, uint16_t port = 0, int buffer_bytes = DEFAULT_BUFFER_BYTES);
    ~kernel_udp_socket();
    kernel_udp_socket(const kernel_udp_socket&)            = delete;
    kernel_udp_socket& operator=(const kernel_udp_socket&) = delete;

    uint16_t port() const { return _port; } // host order
    int fd() const { return _fd; }

    // Raises std::runtime_error when the kernel refuses the datagram.
    void send_to(const std::string& addr, uint16_t port, const void* data, size_t len);
    // Bytes received, or -1 when nothing came within timeout_ms.
    ssize_t recv(void* buf, size_t cap, int timeout_ms);
    // Reads and counts datagrams until none comes for quiet_ms.
    size_t drain(int quiet_ms);

private:
    int _fd        = -1;
    uint16_t _port = 0;
};

// A raw AF_PACKET socket on one interface.
class raw_link_socket
{
public:
    // protocol in host order (ETH_P_ALL, ETH_P_ARP, ...).
    raw_link_socket(const std::string& ifname, uint16_t protocol);
    ~raw_link_socket();
    raw_link_socket(const raw_link_socket&)            = delete;
    raw_link_socket& operator=(const raw_link_socket&) = delete;

    // Sends one whole Ethernet frame out of the interface.
    void send_frame(const std::vector<uint8_t>& frame);
    // Next frame that arrived from the wire (not one the kernel sent itself);
    // empty when none came within timeout_ms.
    std::vector<uint8_t> recv_incoming(int timeout_ms);

private:
    int _fd      = -1;
    int _ifindex = 0;
};

// addr:port (dotted IPv4, host-order port) as a socket address; raises
// std::runtime_error for a text that is no IPv4 address.
struct sockaddr_in ipv4_sockaddr(const std::string& addr, uint16_t port);
// True once fd is readable within timeout_ms.
bool wait_readable(int fd, int timeout_ms);

// The kernel interface holding addr and its MAC; false if none does.
bool find_interface(const std::string& addr, std::string& ifname, struct rte_ether_addr& mac);

// Addresses of a hand-built frame; IPv4 addresses and ports in host order.
struct frame_addrs
{
    struct rte_ether_addr src_mac;
    struct rte_ether_addr dst_mac;
    uint32_t src_ipv4;
    uint32_t dst_ipv4;
    uint16_t src_port;
    uint16_t dst_port;
};

// A sound Ethernet/IPv4/UDP frame with a correct IPv4 header checksum. The
// builders below start from it and break one thing each.
std::vector<uint8_t> build_udp_frame(const frame_addrs& a, const std::vector<uint8_t>& payload);

// Sets the IPv4 header checksum of a frame built above after a header edit.
void fix_ipv4_checksum(std::vector<uint8_t>& frame);

// Dotted text to a host-order address.
uint32_t ipv4_of(const std::string& text);

}} // namespace ixo::test
