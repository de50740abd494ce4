// Self-test of the DPDK transport: brings DPDK and the NIC ports up and
// reports port 0, exercises the service queue with a servicer thread, then
// attaches a UDP link to a remote device through the I/O service of port 1,
// waits for a key and shuts down in order.
#include "transport/ixo-dpdk/dpdk_common.hpp"
#include "transport/ixo-dpdk/dpdk_io_service.hpp"
#include "transport/udp_dpdk_link.hpp"
#include <ixo/device_addr.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixolib/transport/dpdk/service_queue.hpp>
#include <ixolib/transport/io_service.hpp>
#include <boost/program_options.hpp>
#include <rte_ether.h>
#include <rte_lcore.h>
#include <sched.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace po = boost::program_options;
using namespace ixo::transport;
using namespace ixo::transport::dpdk;

namespace {

// Depth of the self-test's queue: room for 7 requests.
constexpr size_t SELF_TEST_QUEUE_DEPTH = 8;
// No deadline: submit waits until the request is completed.
constexpr int64_t NO_TIMEOUT_US = -1000000;
// The self-test's own reasons: increment the int that data points to, and
// end the servicer.
constexpr uint32_t REASON_COUNT_INCREMENT = 9;
constexpr uint32_t REASON_SERVICER_END    = REASON_FLOW_CLOSE;
// Frames per direction of the link; buffer sizes follow from it.
constexpr size_t LINK_NUM_FRAMES = 511;
// rte_ether_format_addr's text: 17 characters and the NUL.
constexpr size_t MAC_TEXT_SIZE = 20;

// Set when the requester gave up, so that the servicer ends without the
// termination request.
std::atomic<bool> servicer_abort{false};

struct options
{
    std::string args;
    std::string remote_addr;
    std::string remote_port;
    size_t frame_size;
};

void servicer(service_queue* servq)
{
    // The termination request, once taken. It stays allocated until it is
    // completed, so its address identifies it after it was put back as
    // REASON_NONE.
    wait_req* term_req = nullptr;
    while (true) {
        wait_req* req = servq->take();
        if (req == nullptr) {
            if (servicer_abort.load())
                return;
            sched_yield();
            continue;
        }
        switch (static_cast<uint32_t>(req->reason)) {
        case REASON_COUNT_INCREMENT:
            ++*static_cast<int*>(req->data);
            break;
        case REASON_NONE:
            break;
        case REASON_SERVICER_END:
            term_req = req;
            break;
        default:
            std::cout << "ERROR: Received unexpected service request type" << std::endl;
            throw ixo::runtime_error("Unexpected service request type");
        }
        const bool ending = (req == term_req);
        const int ret     = servq->complete(req);
        if (ret == 1) {
            if (ending)
                return;
        } else if (ret == -ENOBUFS) {
            req->reason = REASON_NONE;
            while (servq->reinsert(req) != 0) {
            }
        }
        // -EAGAIN: back in the queue as REASON_NONE, completed when taken again.
    }
}

void requester(service_queue* servq)
{
    int count     = 0;
    wait_req* req = wait_req_create(static_cast<wait_reason>(REASON_COUNT_INCREMENT), &count);
    if (req == nullptr)
        throw ixo::runtime_error("Could not allocate wait_req for the count increment request");
    std::cout << "Requesting count increment" << std::endl;
    servq->submit(req, NO_TIMEOUT_US);
    if (count == 1)
        std::cout << "PASS: Count=1" << std::endl;
    wait_req_unref(req);

    std::cout << "Requesting termination" << std::endl;
    req = wait_req_create(static_cast<wait_reason>(REASON_SERVICER_END), nullptr);
    if (req == nullptr)
        throw ixo::runtime_error("Could not allocate wait_req for the termination request");
    const int ret = servq->submit(req, NO_TIMEOUT_US);
    wait_req_unref(req);
    if (ret != 0)
        throw ixo::runtime_error("Could not submit the termination request to the service queue");
}

void test_service_queue()
{
    std::cout << "Now testing the service queue..." << std::endl;
    auto servq = std::make_unique<service_queue>(SELF_TEST_QUEUE_DEPTH, rte_lcore_id());
    std::thread servicer_thread(servicer, servq.get());
    try {
        requester(servq.get());
    } catch (...) {
        servicer_abort = true;
        servicer_thread.join();
        throw;
    }
    servicer_thread.join();
    std::cout << "PASS: Service thread terminated" << std::endl;
}

void test_udp_link(dpdk_ctx::sptr& ctx, const options& opts)
{
    std::cout << "Starting up ARP thread..." << std::endl;
    std::shared_ptr<ixo::transport::io_service> io_srv = ctx->get_io_service(1);

    std::cout << "Creating UDP link..." << std::endl;
    link_params_t params;
    params.recv_frame_size = opts.frame_size;
    params.send_frame_size = opts.frame_size;
    params.num_recv_frames = LINK_NUM_FRAMES;
    params.num_send_frames = LINK_NUM_FRAMES;
    params.recv_buff_size  = LINK_NUM_FRAMES * opts.frame_size;
    params.send_buff_size  = LINK_NUM_FRAMES * opts.frame_size;
    udp_dpdk_link::sptr link = udp_dpdk_link::make(opts.remote_addr, opts.remote_port, params);

    std::cout << "Attaching UDP send link..." << std::endl;
    io_srv->attach_send_link(link);
    struct rte_ether_addr remote_mac = link->get_remote_mac();
    char mac_text[MAC_TEXT_SIZE];
    rte_ether_format_addr(mac_text, sizeof(mac_text), &remote_mac);
    std::cout << "Remote MAC address is " << mac_text << std::endl;
    std::cout << std::endl;

    std::cout << "Attaching UDP recv link..." << std::endl;
    io_srv->attach_recv_link(link);

    std::cout << "Press any key to quit..." << std::endl;
    std::cin.get(); // end of input counts as the key

    std::cout << "Detaching UDP send link..." << std::endl;
    io_srv->detach_send_link(link);
    std::cout << "Detaching UDP recv link..." << std::endl;
    io_srv->detach_recv_link(link);

    std::cout << "Shutting down I/O service..." << std::endl;
    io_srv.reset();
    std::cout << "Shutting down context..." << std::endl;
    ctx.reset();
    // The link goes last, on leaving this scope.
}

int run(int argc, char* argv[])
{
    options opts;
    po::options_description desc("Allowed options",
        po::options_description::m_default_line_length,
        po::options_description::m_default_line_length / 2);
    // clang-format off
    desc.add_options()
        ("help", "help message")
        ("args", po::value<std::string>(&opts.args)->default_value(""), "IXO-DPDK args")
        ("remote-addr", po::value<std::string>(&opts.remote_addr)->default_value("192.168.10.2"),
            "IPv4 address of the remote device")
        ("remote-port", po::value<std::string>(&opts.remote_port)->default_value("49600"),
            "UDP port of the remote device")
        ("frame-size", po::value<size_t>(&opts.frame_size)->default_value(8000),
            "frame size in bytes, both directions (at most the port's MTU - 42)")
    ;
    // clang-format on
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);

    if (vm.count("help")) {
        std::cout << desc << std::endl;
        return 0;
    }

    const ixo::device_addr_t user_args(opts.args);
    dpdk_ctx::sptr ctx = dpdk_ctx::get();
    ctx->init(ixo::device_addr_t(opts.args));

    dpdk_port* port0 = ctx->get_port(0);
    if (port0 == nullptr) {
        ixo::log::flush();
        std::cerr << "Error: Port 0 is not configured: its NIC needs a \"dpdk_ipv4\" setting"
                  << std::endl;
        return 1;
    }
    std::cout << "Port 0 MTU: " << port0->mtu() << std::endl;
    std::cout << "Port 0 Link up: " << ctx->get_port_link_status(0) << std::endl;
    std::cout << std::endl;

    test_service_queue();
    test_udp_link(ctx, opts);
    return 0;
}

// The exception text on one line: multi-line texts (assertions) are joined.
std::string one_line(const std::string& text)
{
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n') {
            pending_space = true;
            continue;
        }
        if (pending_space) {
            if (c == ' ')
                continue;
            out += ' ';
            pending_space = false;
        }
        out += c;
    }
    return out;
}

} // namespace

int main(int argc, char* argv[])
{
    // Errors are reported here and main returns, so that the process-wide
    // DPDK context is still torn down at exit.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        ixo::log::flush();
        std::cerr << "Error: " << one_line(e.what()) << std::endl;
    } catch (...) {
        ixo::log::flush();
        std::cerr << "Error: unknown exception" << std::endl;
    }
    return 1;
}
