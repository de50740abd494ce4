/*
 * Brings up the DPDK context for a test process and supplies the links, clients, payloads and
 * worker control that tests build on it. datapath_rig::init must run first, since test_link,
 * rx_pool_settled and pass_marker reach through rig() for the port or I/O service it stores. A
 * test_link joins a kernel socket to a link on that service, and same_bytes compares a received
 * frame with what test_payload produced. pass_marker shares atomics with the worker thread to
 * count its passes and stall it.
 */
#include "datapath_rig.hpp"
#include <ixo/utils/sleep.hpp>
#include <ixo/device_addr.hpp>
#include <gtest/gtest.h>
#include <rte_byteorder.h>
#include <rte_mempool.h>
#include <rte_pause.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ixo { namespace test {

using namespace ::ixo::transport;

datapath_rig& datapath_rig::get()
{
    static datapath_rig the_rig;
    return the_rig;
}

void datapath_rig::init()
{
    log.start();
    ctx = dpdk::dpdk_ctx::get();
    ctx->init(ixo::device_addr_t("use_dpdk=1"));
    port = ctx->get_port(PORT_ID);
    if (port == nullptr)
        throw std::runtime_error("datapath_test: the rig configured no port 1");
    io_srv = ctx->get_io_service(PORT_ID);

    // The rig configures the kernel side of the tap once the port has created
    // it, and shows that with its ready file; without a rig, look for the
    // address and the kernel's own MAC directly.
    if (!wait_rig_ready(30000))
        throw std::runtime_error("datapath_test: the rig's kernel side never became ready");
    const struct rte_ether_addr port_mac = port->mac_addr();
    // Finding the address is not enough: the poll goes on while the interface found still shows
    // the port's own MAC. The lookup stands first because the comparison reads the kernel_mac it
    // fills in.
    const bool ready                     = wait_until(
        [&] {
            return find_interface(KERNEL_ADDR, kernel_ifname, kernel_mac)
                && !rte_is_same_ether_addr(&kernel_mac, &port_mac);
        },
        30000);
    if (!ready)
        throw std::runtime_error(std::string("datapath_test: no kernel interface holds ") + KERNEL_ADDR);
    // A bind proves the address is in place.
    if (!wait_bindable(KERNEL_ADDR, 10000))
        throw std::runtime_error(std::string("datapath_test: cannot bind ") + KERNEL_ADDR);
}

void datapath_rig::shutdown()
{
    io_srv.reset();
    port = nullptr;
    ctx.reset();
    // The context is torn down at exit and logs then; the sink must be gone.
    log.stop();
}

port_kind rig_port_kind()
{
    const char* kind = std::getenv("IXO_RIG_PORT_KIND");
    // An unset variable or any value other than "veth" means tap.
    return kind != nullptr && std::strcmp(kind, "veth") == 0 ? port_kind::veth : port_kind::tap;
}

size_t max_frame()
{
    return rig_port_kind() == port_kind::veth ? VETH_MAX_FRAME : MAX_FRAME;
}

link_params_t tap_params(size_t num_frames)
{
    return link_params(max_frame(), num_frames);
}

// sock is declared before link, so its port is already known when link is made towards it.
test_link::test_link(size_t num_frames, bool attach_recv, bool attach_send)
    : sock(KERNEL_ADDR)
    , link(udp_dpdk_link::make(KERNEL_ADDR, std::to_string(sock.port()), tap_params(num_frames)))
    , _recv_attached(attach_recv)
    , _send_attached(attach_send)
{
    if (_recv_attached)
        rig().io_srv->attach_recv_link(link);
    if (_send_attached)
        rig().io_srv->attach_send_link(link);
}

test_link::~test_link()
{
    // Undoes the constructor in reverse order, and only for the sides that were attached.
    if (_send_attached)
        rig().io_srv->detach_send_link(link);
    if (_recv_attached)
        rig().io_srv->detach_recv_link(link);
}

uint16_t test_link::local_port() const
{
    // The link reports its port in network byte order, while send_to is given host order.
    return rte_be_to_cpu_16(link->get_local_port());
}

void test_link::kernel_send(const std::vector<uint8_t>& payload)
{
    sock.send_to(PORT_ADDR, local_port(), payload.data(), payload.size());
}

recv_io_if::sptr make_counting_recv_client(test_link& tl, size_t num_frames, std::atomic<size_t>* fc_calls)
{
    return make_plain_recv_client(*rig().io_srv, tl.link, num_frames, fc_calls);
}

send_io_if::sptr make_plain_send_client(
    test_link& tl, size_t num_frames, io_service::send_fc_callback_t fc_cb)
{
    return make_plain_send_client(*rig().io_srv, tl.link, num_frames, std::move(fc_cb));
}

std::vector<uint8_t> test_payload(uint32_t seq, size_t size)
{
    std::vector<uint8_t> bytes(size);
    // i * 7 alone repeats every 256 bytes; adding i >> 8 makes each such block differ from the one
    // before. For seq 1, byte 4 is 131 + 28 + 0 = 159 and byte 260 is 1952 mod 256 = 160.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seq * 131u + i * 7u + (i >> 8));
    // The sequence number in front, for reading a failure.
    for (size_t i = 0; i < 4 && i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    return bytes;
}

size_t mixed_size(uint32_t seq)
{
    const size_t max             = max_frame();
    // On a tap port max equals MAX_FRAME, so the last two entries repeat the two before them.
    const size_t edges[]         = {0, 1, 2, 7, 64, 512, 1000, MAX_FRAME - 1, MAX_FRAME, max - 1, max};
    constexpr uint32_t num_edges = sizeof(edges) / sizeof(edges[0]);
    if (seq < num_edges)
        return edges[seq];
    // The result lies in 1 to max. The first seq past the table is 11: 11 * 389 = 4279, which
    // gives 1364 on a tap (max 1458) and 4280 on a veth (max 8958).
    return 1 + (seq * 389u) % max;
}

bool same_bytes(const frame_buff& frame, const std::vector<uint8_t>& expected)
{
    // The empty case skips memcmp, because data() of an empty vector may be null.
    return frame.packet_size() == expected.size()
        && (expected.empty() || std::memcmp(frame.data(), expected.data(), expected.size()) == 0);
}

bool suite_runs_alone()
{
    const ::testing::UnitTest* unit  = ::testing::UnitTest::GetInstance();
    const ::testing::TestSuite* mine = unit->current_test_suite();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const ::testing::TestSuite* suite = unit->GetTestSuite(i);
        // Counts the tests the filter selected, not those compiled in. Call this from a running
        // test: outside one, mine is null and any selected suite gives false.
        if (suite != mine && suite->test_to_run_count() > 0)
            return false;
    }
    return true;
}

unsigned rx_pool_settled()
{
    struct rte_mempool* pool = rig().port->rx_pool();
    unsigned last            = rte_mempool_avail_count(pool);
    // Two equal readings 20 ms apart count as settled. After 100 rounds, about two seconds, the
    // latest reading is returned without any sign that the count was still moving.
    for (int i = 0; i < 100; ++i) {
        ixo::sleep_for_monotonic(std::chrono::milliseconds(20));
        const unsigned now = rte_mempool_avail_count(pool);
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

namespace {
// Longest the marker holds the worker, so a failing test cannot stall it for good.
constexpr auto MAX_HOLD = std::chrono::seconds(2);
} // namespace

pass_marker::pass_marker(test_link& tl)
{
    _client = rig().io_srv->make_send_client(
        tl.link, 1,
        [](frame_buff::uptr frame, send_link_if* link) { link->release_send_buff(std::move(frame)); },
        tl.link, 0, nullptr,
        [this](size_t) {
            _passes.fetch_add(1, std::memory_order_relaxed);
            // _hold is the test thread's request and _held the worker's answer. The worker spins
            // here until release clears _hold or MAX_HOLD runs out, so whatever a test does under
            // hold must fit in that time.
            if (_hold.load()) {
                _held.store(true);
                const auto until = std::chrono::steady_clock::now() + MAX_HOLD;
                while (_hold.load() && std::chrono::steady_clock::now() < until)
                    rte_pause();
                _held.store(false);
            }
            return false; // the empty frame stays queued: called again next pass
        });
    frame_buff::uptr frame = _client->get_send_buff(1000);
    if (!frame)
        throw std::runtime_error("pass_marker: no send buffer");
    // Queues the one frame, which gives the worker a reason to call the callback above.
    _client->release_send_buff(std::move(frame));
    const uint64_t start = _passes.load();
    // Waits for at least three further passes, so a constructed marker is known to be polled and
    // hold can count on the worker coming by.
    if (!wait_until([&] { return _passes.load() > start + 2; }, 2000))
        throw std::runtime_error("pass_marker: the worker does not ask the marker");
}

pass_marker::~pass_marker()
{
    // Without this a held worker would go on spinning on this object's flags until MAX_HOLD ran
    // out.
    release();
    // Disconnection hands the empty frame to the link, which frees it unsent.
    _client.reset();
}

void pass_marker::hold()
{
    _hold.store(true);
    if (!wait_until([this] { return _held.load(); }, 2000))
        throw std::runtime_error("pass_marker: the worker did not come by");
}

void pass_marker::release()
{
    // Does not wait for the worker, which may still be inside the callback when this returns.
    _hold.store(false);
}

}} // namespace ixo::test
