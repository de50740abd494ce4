#include "stop.hpp"
#include <ixolib/transport/dpdk_context.hpp>
#include <signal.h>
#include <unistd.h>
#include <cstring>

namespace ixo { namespace linktest {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<transport::dpdk::context*> g_ctx{nullptr};

void on_signal(int sig)
{
    if (g_stop.exchange(true))
        _exit(128 + sig);
    if (transport::dpdk::context* ctx = g_ctx.load())
        ctx->cancel_waits(); // async-signal-safe
}

} // namespace

void install_stop_signals()
{
    struct sigaction act;
    std::memset(&act, 0, sizeof(act));
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void stop_ends_waits_of(transport::dpdk::context* ctx)
{
    g_ctx.store(ctx);
}

const std::atomic<bool>& stop_requested()
{
    return g_stop;
}

}} // namespace ixo::linktest
