// The test stream over a plain kernel UDP socket: the far end in the rig,
// or a Linux host standing in for the device.
#pragma once

#include "endpoint.hpp"
#include <memory>
#include <string>

namespace ixo { namespace linktest {

class kernel_endpoint : public endpoint
{
public:
    // Bound to bind_addr (empty: any) and local_port (0: any free one);
    // connected to remote when connect_remote (replies from elsewhere are
    // then filtered out by the kernel). Raises ixo::runtime_error naming
    // the call that failed.
    static std::unique_ptr<kernel_endpoint> make(const std::string& bind_addr,
        uint16_t local_port,
        const peer_addr& remote,
        bool connect_remote,
        size_t size);
    ~kernel_endpoint() override;

    uint16_t local_port() const override { return _local_port; }
    std::string local_text() const override;
    size_t send(size_t n, const fill_fn& fill, int timeout_ms) override;
    size_t receive(const take_fn& take, int timeout_ms) override;
    bool reply(const peer_addr& from, const uint8_t* data, size_t len) override;
    named_counts drops() const override;
    uint64_t send_drops() const override { return _send_errors; }

private:
    kernel_endpoint(int fd, uint16_t local_port, const peer_addr& remote, size_t size);

    static constexpr unsigned BATCH = 32; // datagrams per sendmmsg / recvmmsg

    int _fd;
    uint16_t _local_port;
    peer_addr _remote;
    size_t _size;
    std::vector<uint8_t> _send_bufs;
    std::vector<uint8_t> _recv_bufs;
    uint64_t _rxq_overflow = 0; // the socket's receive-buffer drops (SO_RXQ_OVFL)
    uint64_t _send_errors  = 0; // sends the kernel refused (a full buffer, a refused port)
};

}} // namespace ixo::linktest
