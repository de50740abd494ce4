/*
 * Queries the telemetry socket of the test's own process and compares the JSON replies as exact
 * strings. The client connects and consumes the greeting in its constructor, after which each
 * query is one send followed by one receive. The test keeps a single client open while a context
 * is attached and then destroyed, so the change in replies comes from the attachment and not from
 * a new connection.
 */
#include "transport/context/dpdk_ctx.hpp"
#include "transport/context/telemetry.hpp"
#include <gtest/gtest.h>
#include <rte_eal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <string>

namespace ixo { namespace test {

using ixo::transport::dpdk::dpdk_ctx;
using ixo::transport::dpdk::telemetry;

namespace {

// A client of this process's own telemetry socket.
class telemetry_client
{
public:
    telemetry_client()
    {
        _fd                     = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un addr = {};
        addr.sun_family         = AF_UNIX;
        const std::string path  = std::string(rte_eal_get_runtime_dir()) + "/dpdk_telemetry.v2";
        // The copy stops one byte short of the zeroed array, so the path stays null-terminated
        // even when cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // Five seconds at most per receive, so a command that gets no answer fails its comparison
        // instead of hanging the test.
        struct timeval tv = {5, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        _connected = ::connect(_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
        // Left unread, the greeting would be taken for the first query's reply, and every later
        // reply would be one behind.
        if (_connected)
            read_reply(); // the greeting
    }
    ~telemetry_client() { ::close(_fd); }

    bool connected() const { return _connected; }

    std::string query(const std::string& cmd)
    {
        if (::send(_fd, cmd.data(), cmd.size(), 0) < 0)
            return "send failed";
        return read_reply();
    }

private:
    std::string read_reply()
    {
        char buf[16384];
        // SOCK_SEQPACKET keeps message boundaries, so one receive yields one whole reply if it
        // fits the buffer.
        const ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, size_t(n)) : "no reply";
    }

    int _fd         = -1;
    bool _connected = false;
};

} // namespace

// The commands read a context only while one is attached: before init has
// succeeded and from the start of teardown they answer null.
TEST(telemetry, commands_follow_attach_and_detach)
{
    ASSERT_TRUE(telemetry::register_commands());
    EXPECT_TRUE(telemetry::register_commands()) << "a second call changes nothing";
    telemetry_client client;
    ASSERT_TRUE(client.connected()) << "no telemetry socket in " << rte_eal_get_runtime_dir();

    const char* const commands[] = {"/ixo/services", "/ixo/ports", "/ixo/port,0", "/ixo/counters,1"};
    for (const char* cmd : commands) {
        // The reply's key is the command without its parameter: "/ixo/port,0" gives "/ixo/port".
        // Without a comma, find returns npos and substr keeps the whole string.
        const std::string name = std::string(cmd).substr(0, std::string(cmd).find(','));
        EXPECT_EQ(client.query(cmd), "{\"" + name + "\":null}") << cmd;
    }

    {
        dpdk_ctx ctx; // no ports, no services
        telemetry::attach(&ctx);
        // An empty list, unlike null, shows that a context is attached.
        EXPECT_EQ(client.query("/ixo/ports"), "{\"/ixo/ports\":[]}");
        EXPECT_EQ(client.query("/ixo/services"), "{\"/ixo/services\":{\"lcores\":[]}}");
        EXPECT_EQ(client.query("/ixo/port,0"), "{\"/ixo/port\":null}") << "no such port";
        EXPECT_EQ(client.query("/ixo/counters,1"), "{\"/ixo/counters\":null}") << "no such lcore";
        dpdk_ctx other;
        telemetry::detach(&other);
        EXPECT_EQ(client.query("/ixo/ports"), "{\"/ixo/ports\":[]}") << "another context detaches nothing";
    } // the destructor detaches
    EXPECT_EQ(client.query("/ixo/ports"), "{\"/ixo/ports\":null}");
}

}} // namespace ixo::test
