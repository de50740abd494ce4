// Requests of the I/O service on the client threads: the calls that make
// them (attach and detach links, the ARP resolution of an attach, make
// clients) and their submission. The worker's dispatch is in
// dpdk_io_service.cpp, its handlers in request_handlers.cpp and
// arp_step.cpp.
#include "transport/arp/arp_query.hpp"
#include "transport/service/client_state.hpp"
#include "transport/service/dpdk_io_service.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/service/io_service_detail.hpp"
#include "transport/common/raise_logged.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixo/utils/sleep.hpp>
#include <rte_byteorder.h>
#include <rte_mempool.h>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace ixo { namespace transport {

using dpdk::arp_query_ptr;
using dpdk::dpdk_port;
using dpdk::flow_args;
using dpdk::IO_SERVICE_LOG;
using dpdk::wait_req;
using dpdk::wait_req_ptr;

namespace {

// How often a waiting requester looks whether the worker has stopped; only
// a request the worker does not answer at once waits that long.
constexpr int64_t STOP_CHECK_US = 10000;
// Pause before a full service queue is tried again.
constexpr auto QUEUE_FULL_PAUSE = std::chrono::microseconds(100);
// ARP waits of an attach: a first try, then a patient one.
constexpr int64_t ARP_FIRST_WAIT_US  = 3000000;
constexpr int64_t ARP_SECOND_WAIT_US = 30000000;

// Set by cancel_waits (a signal handler may call it): lock-free, so a plain
// atomic store is async-signal-safe.
std::atomic<bool> g_waits_cancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "cancel_waits must be async-signal-safe");

// The link as its user named it: remote end, local UDP port, DPDK port.
std::string link_text(const udp_dpdk_link* link)
{
    return "link to " + dpdk::ipv4_text(link->get_remote_ipv4()) + ":"
        + std::to_string(rte_be_to_cpu_16(link->get_remote_port())) + " (local UDP port "
        + std::to_string(rte_be_to_cpu_16(link->get_local_port())) + " on port "
        + std::to_string(link->get_port()->id()) + ")";
}

} // namespace

void dpdk_io_service::cancel_waits() noexcept
{
    g_waits_cancelled.store(true, std::memory_order_relaxed);
}

bool dpdk_io_service::waits_cancelled() noexcept
{
    return g_waits_cancelled.load(std::memory_order_relaxed);
}

/***********************************************************************
 * Client threads
 **********************************************************************/

int dpdk_io_service::_submit_wait(wait_req* req, int64_t timeout_us, bool cancellable)
{
    using clock        = std::chrono::steady_clock;
    const bool bounded = timeout_us >= 0;
    // Without a deadline the clock is not read at all (about 30 ns here, a
    // sixth of a round trip to a running worker).
    const auto deadline =
        bounded ? clock::now() + std::chrono::microseconds(timeout_us) : clock::time_point::max();
    auto slice_us = [&]() -> int64_t {
        if (!bounded)
            return STOP_CHECK_US;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
        return std::max<int64_t>(0, std::min<int64_t>(left, STOP_CHECK_US));
    };

    // Queue it; a full ring empties as the worker serves it.
    for (;;) {
        if (!is_running())
            return -ENODEV;
        const int ret = _servq.submit(req, slice_us());
        if (ret == 0)
            break;
        if (ret == -ETIMEDOUT)
            break; // queued, not yet completed
        if (bounded && clock::now() >= deadline)
            return -ENOBUFS;
        ixo::sleep_for_monotonic(QUEUE_FULL_PAUSE);
    }

    // Wait for it, looking now and then whether the worker has stopped.
    std::unique_lock<std::mutex> lock(req->mutex);
    for (;;) {
        if (req->done)
            return req->result == dpdk::RESULT_WORKER_STOPPED && !is_running() ? -ECANCELED : 0;
        if (!is_running())
            return -ECANCELED;
        if (cancellable && waits_cancelled())
            return -EINTR;
        const int64_t slice = slice_us();
        if (bounded && slice == 0)
            return -ETIMEDOUT;
        req->cond.wait_for(lock, std::chrono::microseconds(slice));
    }
}

void dpdk_io_service::_raise_stopped(const char* op) const
{
    std::string text = "I/O service on lcore " + std::to_string(_lcore_id) + " has stopped";
    if (!is_running() && !_stop_reason.empty())
        text += ": " + _stop_reason;
    IXO_LOG_ERROR(IO_SERVICE_LOG, op << ": " << text);
    throw ixo::runtime_error("DPDK: " + text);
}

void dpdk_io_service::_check_running(const char* op) const
{
    if (!is_running())
        _raise_stopped(op);
}

bool dpdk_io_service::_serves(const udp_dpdk_link* link) const
{
    // A link on a port another lcore polls cannot be served here. The ports
    // are fixed since construction, so any thread may look.
    if (link == nullptr || link->get_port() == nullptr)
        return false;
    const uint16_t id = link->get_port()->id();
    for (const dpdk::port_clients& pc : _port_clients) {
        if (pc.port->id() == id)
            return true;
    }
    return false;
}

udp_dpdk_link* dpdk_io_service::_checked_link(udp_dpdk_link* link, const char* op) const
{
    if (link == nullptr) {
        dpdk::raise_logged<ixo::value_error>(
            IO_SERVICE_LOG, std::string(op) + ": the link is not a udp_dpdk_link");
    }
    if (!_serves(link)) {
        const int port_id = link->get_port() != nullptr ? int(link->get_port()->id()) : -1;
        dpdk::raise_logged<ixo::value_error>(IO_SERVICE_LOG,
            std::string(op) + ": port " + std::to_string(port_id)
                + " is not served by the I/O service on lcore " + std::to_string(_lcore_id));
    }
    return link;
}

int dpdk_io_service::_submit_or_raise(wait_req_ptr req, const char* what)
{
    if (_submit_wait(req.get(), -1) != 0)
        _raise_stopped(what);
    return req->result;
}

flow_args dpdk_io_service::_flow_request(
    dpdk::wait_reason reason, udp_dpdk_link* link, bool is_recv, const char* what)
{
    // The arguments travel in the request, fetched by the worker with it.
    wait_req_ptr req = dpdk::make_wait_req_with(reason, flow_args{link, is_recv});
    if (!req)
        dpdk::raise_logged(IO_SERVICE_LOG, std::string("Could not allocate wait_req to ") + what);
    if (_submit_wait(req.get(), -1) != 0)
        _raise_stopped(what);
    flow_args done = *static_cast<const flow_args*>(req->data);
    done.result    = req->result;
    return done;
}

void dpdk_io_service::attach_recv_link(recv_link_if::sptr link)
{
    auto* udp_link = _checked_link(dynamic_cast<udp_dpdk_link*>(link.get()), "attach_recv_link");
    _check_running("attach_recv_link");
    const flow_args done = _flow_request(dpdk::REASON_FLOW_OPEN, udp_link, true, "attach recv_link");
    // Attaching a link twice finds its own flow: listed again, as before. A
    // flow of another link on the same key, or a full table, is refused.
    if (done.result == -EADDRINUSE && !_registry.is_attached(udp_link, true)) {
        dpdk::raise_logged(IO_SERVICE_LOG,
            "attach_recv_link: local UDP port " + std::to_string(rte_be_to_cpu_16(udp_link->get_local_port()))
                + " on port " + std::to_string(udp_link->get_port()->id())
                + " already has the flow of another link");
    }
    if (done.result == -ENOSPC) {
        dpdk::raise_logged(IO_SERVICE_LOG,
            "attach_recv_link: the receive table of the I/O service on lcore " + std::to_string(_lcore_id)
                + " is full (" + std::to_string(RX_TABLE_ENTRIES) + " receive links); the "
                + link_text(udp_link) + " is not attached: detach another receive link first");
    }
    _registry.add_recv(std::move(link));
}

void dpdk_io_service::attach_send_link(send_link_if::sptr link)
{
    auto* udp_link = _checked_link(dynamic_cast<udp_dpdk_link*>(link.get()), "attach_send_link");
    _check_running("attach_send_link");
    if (udp_link->get_remote_port() == 0) {
        dpdk::raise_logged(IO_SERVICE_LOG,
            "attach_send_link: the " + link_text(udp_link)
                + " has no remote UDP port to send to: set one first "
                  "(udp_link::set_remote_port)");
    }
    udp_link->set_remote_mac(_resolve_mac(udp_link->get_port(), udp_link->get_remote_ipv4()));
    _flow_request(dpdk::REASON_FLOW_OPEN, udp_link, false, "attach send_link");
    _registry.add_send(std::move(link));
}

void dpdk_io_service::detach_recv_link(recv_link_if::sptr link)
{
    // A link that is no UDP link of a port served here (or none) cannot
    // have been attached.
    auto* udp_link = dynamic_cast<udp_dpdk_link*>(link.get());
    if (!_serves(udp_link))
        return;
    // The service lets go of the link even when its worker has stopped: the
    // link holds the context, which holds the service.
    auto forget = [&] { _registry.remove_recv(link.get()); };
    flow_args done{};
    try {
        _check_running("detach_recv_link");
        done = _flow_request(dpdk::REASON_FLOW_CLOSE, udp_link, true, "detach recv_link");
    } catch (...) {
        forget();
        throw;
    }
    if (done.result == -EBUSY) {
        // The order of use is the caller's to mend; the flow, its clients
        // and the link stay as they were.
        dpdk::raise_logged(IO_SERVICE_LOG,
            "detach_recv_link: " + link_text(udp_link) + " still has " + std::to_string(done.clients)
                + (done.clients == 1 ? " receive client" : " receive clients")
                + "; destroy its clients before detaching");
    }
    forget();
}

void dpdk_io_service::detach_send_link(send_link_if::sptr link)
{
    auto* udp_link = dynamic_cast<udp_dpdk_link*>(link.get());
    if (!_serves(udp_link))
        return;
    auto forget = [&] { _registry.remove_send(link.get()); };
    try {
        _check_running("detach_send_link");
        _flow_request(dpdk::REASON_FLOW_CLOSE, udp_link, false, "detach send_link");
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

void dpdk_io_service::_connect_client(dpdk::client_state& client, const char* op)
{
    _connect_entry(&client.io_if, op);
    client.connected = true;
}

void dpdk_io_service::_connect_entry(dpdk_io_if* dpdk_io, const char* op)
{
    wait_req_ptr req = make_wait_req(dpdk::REASON_XPORT_CONNECT, dpdk_io);
    if (!req)
        dpdk::raise_logged(IO_SERVICE_LOG, "Could not allocate wait_req to connect xport");
    const int result = _submit_or_raise(std::move(req), "connect xport");
    if (result == -ENOENT) {
        // The worker registered nothing; the client goes without a
        // disconnection.
        dpdk::raise_logged(IO_SERVICE_LOG,
            std::string(op) + ": the " + link_text(dpdk_io->link) + " has no attached receive side"
                + (dpdk_io->is_recv ? "" : ", which the send client's receive callback needs")
                + ": call attach_recv_link first");
    }
    if (result == -ENOMEM) {
        // Refused whole: the worker gave the buffers it found back.
        const auto& sender       = static_cast<const dpdk::send_client_state&>(*dpdk_io->io_client);
        struct rte_mempool* pool = dpdk_io->link->get_port()->tx_pool();
        dpdk::raise_logged(IO_SERVICE_LOG,
            std::string(op) + ": the transmit pool " + pool->name + " of port "
                + std::to_string(dpdk_io->link->get_port()->id()) + " (" + std::to_string(pool->size)
                + " buffers, shared by the send clients and the frames in flight of every port on it) had "
                + std::to_string(sender.buffers_at_connect) + " free for the "
                + std::to_string(sender.num_frames)
                + " frames the send client asks for: raise dpdk_num_mbufs or ask for fewer frames");
    }
}

send_io_if::sptr dpdk_io_service::make_send_client(send_link_if::sptr send_link,
    size_t num_send_frames,
    send_callback_t cb,
    recv_link_if::sptr /*recv_link*/,
    size_t num_recv_frames,
    recv_callback_t recv_cb,
    send_fc_callback_t fc_cb)
{
    auto* link = _checked_link(dynamic_cast<udp_dpdk_link*>(send_link.get()), "make_send_client");
    if (!cb) {
        dpdk::raise_logged<ixo::value_error>(IO_SERVICE_LOG, "make_send_client: a send callback is required");
    }
    _check_running("make_send_client");
    // Frames of a link whose send side is not attached would leave without
    // the remote host's MAC address.
    if (!_registry.is_attached(link, false)) {
        dpdk::raise_logged(IO_SERVICE_LOG,
            "make_send_client: the " + link_text(link)
                + " has no attached send side: call attach_send_link first");
    }
    auto client = std::make_shared<dpdk_send_io>(shared_from_this(), link, num_send_frames, std::move(cb),
        num_recv_frames, std::move(recv_cb), std::move(fc_cb));
    _connect_client(dpdk::state_of(*client), "make_send_client");
    _registry.add_client(&dpdk::state_of(*client));
    return client;
}

recv_io_if::sptr dpdk_io_service::make_recv_client(recv_link_if::sptr data_link,
    size_t num_recv_frames,
    recv_callback_t cb,
    send_link_if::sptr /*fc_link*/,
    size_t num_send_frames,
    recv_fc_callback_t fc_cb)
{
    auto* link = _checked_link(dynamic_cast<udp_dpdk_link*>(data_link.get()), "make_recv_client");
    // The worker calls both for every frame; an empty one would raise there.
    if (!cb || !fc_cb) {
        dpdk::raise_logged<ixo::value_error>(
            IO_SERVICE_LOG, "make_recv_client: a receive callback and a flow-control callback are required");
    }
    _check_running("make_recv_client");
    auto client = std::make_shared<dpdk_recv_io>(
        shared_from_this(), link, num_recv_frames, std::move(cb), num_send_frames, std::move(fc_cb));
    _connect_client(dpdk::state_of(*client), "make_recv_client");
    _registry.add_client(&dpdk::state_of(*client));
    return client;
}

std::shared_ptr<dpdk_recv_io> dpdk_io_service::make_recv_client(const std::vector<recv_link_if::sptr>& links,
    size_t num_recv_frames,
    recv_callback_t cb,
    recv_fc_callback_t fc_cb)
{
    if (links.empty()) {
        dpdk::raise_logged<ixo::value_error>(
            IO_SERVICE_LOG, "make_recv_client: no links given: a receive client needs at least one");
    }
    std::vector<udp_dpdk_link*> checked;
    for (const recv_link_if::sptr& l : links) {
        udp_dpdk_link* link = _checked_link(dynamic_cast<udp_dpdk_link*>(l.get()), "make_recv_client");
        if (std::find(checked.begin(), checked.end(), link) != checked.end()) {
            dpdk::raise_logged<ixo::value_error>(
                IO_SERVICE_LOG, "make_recv_client: the " + link_text(link) + " is given twice");
        }
        // A worker serving several ports could take them all; the client's
        // frames are told apart by local UDP port, which is per port.
        if (!checked.empty() && link->get_port() != checked.front()->get_port()) {
            dpdk::raise_logged<ixo::value_error>(IO_SERVICE_LOG,
                "make_recv_client: the " + link_text(link) + " is not on port "
                    + std::to_string(checked.front()->get_port()->id())
                    + " of the first link: the links of one client share a port");
        }
        checked.push_back(link);
    }
    if (!cb || !fc_cb) {
        dpdk::raise_logged<ixo::value_error>(
            IO_SERVICE_LOG, "make_recv_client: a receive callback and a flow-control callback are required");
    }
    // A client of no frames would drop every datagram of its links.
    if (num_recv_frames == 0) {
        dpdk::raise_logged<ixo::value_error>(
            IO_SERVICE_LOG, "make_recv_client: a frame count of 0: a client holds at least one frame");
    }
    _check_running("make_recv_client");
    auto client = std::make_shared<dpdk_recv_io>(
        shared_from_this(), checked, num_recv_frames, std::move(cb), std::move(fc_cb));
    dpdk::recv_client_state& state = dpdk::state_of(*client);
    _connect_client(state, "make_recv_client");
    // A link that cannot be connected raises; the client then goes, and
    // disconnects what was connected.
    for (dpdk::recv_client_state::member_link& m : state.members) {
        _connect_entry(m.io_if.get(), "make_recv_client");
        m.connected = true;
    }
    _registry.add_client(&state);
    return client;
}

struct rte_ether_addr dpdk_io_service::_resolve_mac(dpdk_port* port, uint32_t ipv4)
{
    struct rte_ether_addr mac;
    if ((ipv4 | port->netmask()) == UINT32_MAX) {
        std::memset(&mac, 0xff, sizeof(mac));
        return mac;
    }
    arp_query_ptr query = dpdk::make_arp_query(port->id(), ipv4);
    auto try_once       = [&](int64_t timeout_us) {
        wait_req_ptr req = query ? dpdk::make_arp_request(query) : wait_req_ptr();
        if (!req)
            dpdk::raise_logged(IO_SERVICE_LOG, "Could not allocate wait_req for ARP request");
        const int ret = _submit_wait(req.get(), timeout_us, /*cancellable=*/true);
        if (ret == -ENODEV || ret == -ENOBUFS)
            dpdk::take_arp_query(req.get()); // never queued
        if (ret == -EINTR) {                 // context::cancel_waits(); the request stays queued
            dpdk::raise_logged(IO_SERVICE_LOG,
                      "attach_send_link cancelled while waiting for the ARP answer of " + dpdk::ipv4_text(ipv4)
                          + " on port " + std::to_string(port->id()));
        }
        if (ret == 0 && req->result == -EBUSY) {
            dpdk::raise_logged(IO_SERVICE_LOG,
                      "Too many attaches wait for the ARP answer of " + dpdk::ipv4_text(ipv4) + " on port "
                          + std::to_string(port->id()));
        }
        return ret == 0 && req->result == 0;
    };
    bool answered = try_once(ARP_FIRST_WAIT_US);
    if (!answered && is_running()) {
        IXO_LOG_WARNING(IO_SERVICE_LOG,
            "No ARP answer from " << dpdk::ipv4_text(ipv4) << " on port " << port->id()
                                  << " within 3 s; asking again for up to 30 s");
        answered = try_once(ARP_SECOND_WAIT_US);
    }
    if (!answered) {
        if (!is_running())
            _raise_stopped("attach send_link");
        const std::string cause = "No ARP answer from " + dpdk::ipv4_text(ipv4) + " on port "
            + std::to_string(port->id()) + " to the two requests sent (3 s, then 30 s)";
        IXO_LOG_ERROR(IO_SERVICE_LOG, cause);
        ixo::throw_with_cause(ixo::io_error("DPDK: Could not reach host"), cause);
    }
    rte_ether_addr_copy(&query->mac, &mac);
    return mac;
}

}} // namespace ixo::transport
