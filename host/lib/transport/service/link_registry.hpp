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
struct recv_client_state;
struct send_client_state;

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
    // Clients connected on this side: a receive client of several links
    // counts on each of them.
    size_t clients;
    // Frames in those clients' custody (a client of several links holds
    // one set for them all, shown on each).
    size_t frames_in_use;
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

    // By kind: a receive client counts on each of its links.
    void add_client(const recv_client_state* client);
    void add_client(const send_client_state* client);
    void remove_client(const client_state* client);

    // One entry per attached side, with its clients.
    std::vector<link_snapshot> snapshots() const;

private:
    mutable std::mutex _mutex;
    std::list<recv_link_if::sptr> _recv_links;
    std::list<send_link_if::sptr> _send_links;
    std::vector<const recv_client_state*> _recv_clients;
    std::vector<const send_client_state*> _send_clients;
};

} // namespace dpdk
}} // namespace ixo::transport
