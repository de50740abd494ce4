/*
 * Keeps two lists of attached link sides, held by shared pointer, and two vectors of plain
 * pointers to client states, with one mutex over all four. Links and clients are stored apart and
 * matched by link address only when a snapshot is taken, so neither add nor remove has counts to
 * keep up. As client pointers own nothing, remove_client has to run before a client's state is
 * destroyed.
 */
#include "transport/service/link_registry.hpp"
#include "transport/service/client_state.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <algorithm>

namespace ixo { namespace transport { namespace dpdk {

void link_registry::add_recv(recv_link_if::sptr link)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _recv_links.push_back(std::move(link));
}

void link_registry::add_send(send_link_if::sptr link)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _send_links.push_back(std::move(link));
}

void link_registry::remove_recv(const recv_link_if* link)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Two attaches followed by one detach leave no entry. The detach call still holds its own
    // reference here, so the link is not destroyed under the mutex.
    _recv_links.remove_if([&](const recv_link_if::sptr& l) { return l.get() == link; });
}

void link_registry::remove_send(const send_link_if* link)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _send_links.remove_if([&](const send_link_if::sptr& l) { return l.get() == link; });
}

bool link_registry::is_attached(const udp_dpdk_link* link, bool is_recv) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (is_recv) {
        // Converted to the interface the list holds, since the two interfaces of one link can lie
        // at different addresses.
        const recv_link_if* side = link;
        return std::any_of(_recv_links.begin(), _recv_links.end(),
            [&](const recv_link_if::sptr& l) { return l.get() == side; });
    }
    const send_link_if* side = link;
    return std::any_of(
        _send_links.begin(), _send_links.end(), [&](const send_link_if::sptr& l) { return l.get() == side; });
}

void link_registry::add_client(const recv_client_state* client)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _recv_clients.push_back(client);
}

void link_registry::add_client(const send_client_state* client)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _send_clients.push_back(client);
}

void link_registry::remove_client(const client_state* client)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Compares as the common base, so the caller need not know the client's kind; a client that
    // was never added changes nothing.
    auto is_it = [&](const client_state* c) { return c == client; };
    _recv_clients.erase(
        std::remove_if(_recv_clients.begin(), _recv_clients.end(), is_it), _recv_clients.end());
    _send_clients.erase(
        std::remove_if(_send_clients.begin(), _send_clients.end(), is_it), _send_clients.end());
}

namespace {

// Whether the receive client takes the link's datagrams: its first link or
// any further one.
bool receives_on(const recv_client_state& client, const udp_dpdk_link* link)
{
    if (client.io_if.link == link)
        return true;
    return std::any_of(client.members.begin(), client.members.end(),
        [&](const recv_client_state::member_link& m) { return m.io_if->link == link; });
}

} // namespace

std::vector<link_snapshot> link_registry::snapshots() const
{
    std::vector<link_snapshot> out;
    // Held to the end: the clients are read through plain pointers, and a concurrent remove_client
    // must wait until the last read.
    std::lock_guard<std::mutex> lock(_mutex);
    auto add = [&](const udp_dpdk_link* link, bool is_recv) {
        if (link == nullptr)
            return;
        link_snapshot s{};
        s.port_id     = link->get_port()->id();
        s.is_recv     = is_recv;
        s.local_ipv4  = link->get_port()->ipv4_addr();
        s.local_port  = link->get_local_port();
        s.remote_ipv4 = link->get_remote_ipv4();
        s.remote_port = link->get_remote_port();
        auto count    = [&](const client_state& c) {
            ++s.clients;
            // A client of two links with 5 frames in use adds 5 to both entries, so a sum over
            // entries would give 10.
            s.frames_in_use += c.num_frames_in_use;
        };
        if (is_recv) {
            for (const recv_client_state* c : _recv_clients)
                if (receives_on(*c, link))
                    count(*c);
        } else {
            // A send client counts on the send side alone, even when it also has a receive
            // callback.
            for (const send_client_state* c : _send_clients)
                if (c->io_if.link == link)
                    count(*c);
        }
        out.push_back(s);
    };
    // Receive sides come first, each in attach order; a side attached twice yields two entries
    // with equal counts.
    for (const recv_link_if::sptr& l : _recv_links)
        add(dynamic_cast<const udp_dpdk_link*>(l.get()), true);
    for (const send_link_if::sptr& l : _send_links)
        add(dynamic_cast<const udp_dpdk_link*>(l.get()), false);
    return out;
}

}}} // namespace ixo::transport::dpdk
