// One end of the test stream: a plain kernel UDP socket or a link of the
// transport, behind the same few calls, so that every mode runs over both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ixo { namespace linktest {

// A datagram's sender, network byte order (as recvfrom gives it).
struct peer_addr
{
    uint32_t ipv4 = 0;
    uint16_t port = 0;
};

// Cumulative counts by name, in a fixed order.
using named_counts = std::vector<std::pair<std::string, uint64_t>>;

class endpoint
{
public:
    using fill_fn = std::function<void(uint8_t* payload)>;
    using take_fn = std::function<void(const uint8_t* payload, size_t len, const peer_addr& from)>;

    virtual ~endpoint() = default;

    // The local UDP port, host order.
    virtual uint16_t local_port() const = 0;
    // What the link is made on, for the start line ("port 1", "192.168.10.2").
    virtual std::string local_text() const = 0;
    // Hands up to n datagrams to the socket or client, each written by
    // fill; waits up to timeout_ms for room for the first. The number
    // handed over.
    virtual size_t send(size_t n, const fill_fn& fill, int timeout_ms) = 0;
    // Waits up to timeout_ms for datagrams and calls take for each (the
    // payload is valid during the call). The number taken.
    virtual size_t receive(const take_fn& take, int timeout_ms) = 0;
    // Sends len bytes back to from: false when there was no room in time.
    virtual bool reply(const peer_addr& from, const uint8_t* data, size_t len) = 0;
    // Datagrams the socket or the transport itself dropped, by reason,
    // since the start.
    virtual named_counts drops() const = 0;
    // Of those, the ones this end's own sends lost (counted as lost by
    // send).
    virtual uint64_t send_drops() const = 0;
};

}} // namespace ixo::linktest
