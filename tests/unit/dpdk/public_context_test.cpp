// The public context before its init: every call that needs the ports says
// so, instead of "No such port ID!", "no route" or a silent 0.
#include <ixo/exception.hpp>
#include <ixolib/transport/dpdk_context.hpp>
#include <ixolib/transport/udp_link.hpp>
#include <gtest/gtest.h>
#include <functional>
#include <string>

namespace ixo { namespace test {

using transport::dpdk::context;
using transport::dpdk::udp_link;

TEST(public_context, calls_before_init_raise_not_initialised)
{
    context::sptr ctx = context::get();
    ASSERT_FALSE(ctx->is_init_done()) << "the unit tests' context is never brought up";
    transport::link_params_t params;
    params.recv_frame_size = params.send_frame_size = 1000;
    params.num_recv_frames = params.num_send_frames = 8;
    const struct
    {
        const char* call;
        std::function<void()> run;
    } cases[] = {
        {"get_io_service", [&] { ctx->get_io_service(0); }},
        {"get_port_count", [&] { ctx->get_port_count(); }},
        {"udp_link::make (routed)", [&] { udp_link::make("192.168.10.2", "5000", params); }},
        {"udp_link::make (on a port)", [&] { udp_link::make(0, "192.168.10.2", "5000", "0", params); }},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.call << " succeeded";
        } catch (const ixo::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DPDK context is not initialised") << c.call;
        }
    }
}

}} // namespace ixo::test
