// The test stream over the transport: a UDP link on the port that routes to
// the far end, with a send client, a receive client or both, on the public
// API alone.
#pragma once

#include "endpoint.hpp"
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/io_if.hpp>
#include <ixolib/transport/io_service.hpp>
#include <ixolib/transport/udp_link.hpp>
#include <memory>
#include <string>

namespace ixo { namespace linktest {

class transport_endpoint : public endpoint
{
public:
    // Which sides the mode uses.
    struct sides
    {
        bool send;
        bool recv;
    };

    // On the initialised context: a link to remote_addr:remote_port (port
    // 0: none yet, set by the first reply) from local_port (0: any free
    // one), its sides attached and its clients made. Raises what the
    // transport raises.
    static std::unique_ptr<transport_endpoint> make(const transport::dpdk::context::sptr& ctx,
        const std::string& remote_addr,
        uint16_t remote_port,
        uint16_t local_port,
        size_t size,
        sides use);
    // Clients first, then the sides: the order the service wants.
    ~transport_endpoint() override;

    uint16_t local_port() const override { return _link.local_port(); }
    std::string local_text() const override;
    size_t send(size_t n, const fill_fn& fill, int timeout_ms) override;
    size_t receive(const take_fn& take, int timeout_ms) override;
    bool reply(const peer_addr& from, const uint8_t* data, size_t len) override;
    named_counts drops() const override;
    uint64_t send_drops() const override;

private:
    transport_endpoint(transport::dpdk::udp_link link, transport::io_service::sptr srv, size_t size);
    void _attach_send();

    static constexpr size_t BURST = 32; // frames per client call

    transport::dpdk::udp_link _link;
    transport::io_service::sptr _srv;
    size_t _size;
    bool _recv_attached = false;
    bool _send_attached = false;
    transport::recv_io_if::sptr _rx;
    transport::send_io_if::sptr _tx;
};

}} // namespace ixo::linktest
