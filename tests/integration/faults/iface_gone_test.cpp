// The kernel interface of an af_packet port deleted while a client sends:
// its driver still reports the link up, but the port's poll sees the
// interface gone, and what the warnings say of the link is that, never
// "(link up)". Runs in a rig of its own: the interface does not come back.
#include "faults_rig.hpp"
#include <gtest/gtest.h>
#include <ixo/utils/sleep.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace ixo { namespace test {

using namespace ::ixo::transport;

TEST(iface_gone, warnings_name_the_deleted_interface)
{
    if (rig_port_kind() != port_kind::veth)
        GTEST_SKIP() << "a tap's interface belongs to its driver: af_packet ports only";
    if (!suite_runs_alone())
        GTEST_SKIP() << "deletes port 1's interface: run alone, --gtest_filter=iface_gone.*";
    watchdog guard(60, "sending after the interface was deleted");
    const std::string iface = rig().port->kernel_iface_name();
    ASSERT_FALSE(iface.empty());
    test_link tl(64);
    send_io_if::sptr sender = make_plain_send_client(tl, 64);
    std::atomic<bool> stop{false};
    auto sending = std::make_unique<ctrl_thread>("iface-gone-tx", [&] {
        while (!stop.load()) {
            frame_buff::uptr frame = sender->get_send_buff(10);
            if (!frame)
                continue;
            std::memset(frame->data(), 0x42, 100);
            frame->set_packet_size(100);
            sender->release_send_buff(std::move(frame));
        }
    });
    uint8_t buf[MAX_FRAME];
    ASSERT_GT(tl.sock.recv(buf, sizeof(buf), 2000), 0) << "no traffic before the interface went";

    const size_t mark     = rig().log.mark();
    const std::string cmd = "ip link del dev " + iface;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(rig().log.contains(mark, "Port 1: kernel interface " + iface + " is gone", 2000));
    EXPECT_EQ(rig().port->kernel_iface_state(), dpdk::iface_state::gone);
    ixo::sleep_for_monotonic(std::chrono::milliseconds(1500));
    stop = true;
    sending.reset();
    sender.reset();
    // Once the poll has seen it, no warning calls the link up.
    std::string said;
    for (const std::string& line : rig().log.messages())
        said += line + "\n";
    const size_t gone = said.find("Port 1: kernel interface " + iface + " is gone");
    ASSERT_NE(gone, std::string::npos);
    const std::string after = said.substr(gone);
    EXPECT_EQ(after.find("(link up)"), std::string::npos) << after.substr(0, 3000);
    EXPECT_NE(after.find("(link down: its kernel interface is gone)"), std::string::npos)
        << after.substr(0, 3000);
}

}} // namespace ixo::test
