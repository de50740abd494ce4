// What a service has attached and made, as its client threads see it: the
// attached sides of links (the service holds a reference to each while it
// is attached) and the clients made on it. Any thread; one mutex, never
// taken by the worker.
#pragma once

#include <ixolib/transport/link_if.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace ixo { namespace transport {

class udp_dpdk_link;

namespace dpdk {

struct client_state;

// What one side of a link attached to a service serves now (telemetry).
// Addresses and UDP ports in network byte order.
struct link_snapshot
{
    uint16_t port_id;
    bool is_recv; // the receive side, else the send side
    uint32_t local_ipv4;
    uint16_t local_port;
    uint32_t remote_ipv4;
    uint16_t remote_port;
    size_t clients;       // clients connected on this side
    size_t frames_in_use; // frames in those clients' custody
};

class link_registry
{
public:
    // Lists a side once more per attach.
    void add_recv(recv_link_if::sptr link);
    void add_send(send_link_if::sptr link);
    // Forgets every entry of that side of link.
    void remove_recv(const recv_link_if* link);
    void remove_send(const send_link_if* link);
    bool is_attached(const udp_dpdk_link* link, bool is_recv) const;

    void add_client(const client_state* client);
    void remove_client(const client_state* client);

    // One entry per attached side, with its clients.
    std::vector<link_snapshot> snapshots() const;

private:
    mutable std::mutex _mutex;
    std::list<recv_link_if::sptr> _recv_links;
    std::list<send_link_if::sptr> _send_links;
    std::vector<const client_state*> _clients;
};

} // namespace dpdk
}} // namespace ixo::transport
