// Read-only commands on DPDK's telemetry socket, under "/ixo/": the I/O
// services (lcore, ports, state), each service's counters, the ports
// (address, MAC, MTU, link, ARP cache), the attached links. They run on DPDK's telemetry thread
// and read what the workers already keep (relaxed counters, port fields), so
// nothing is added to an lcore's path.
//
//   /ixo/services             lcores, and per lcore its ports and state
//   /ixo/counters,<lcore>     every counter of that lcore's service by name
//   /ixo/ports                the port ids
//   /ixo/port,<port id>       one port
//   /ixo/links                the attached link sides and their clients
//
// Without a context (before init has succeeded, or once teardown began) and
// for a parameter that names nothing, a command answers null.
//
// Part of the context, which attaches itself; the commands read it, its
// services and their links.
#pragma once

namespace ixo { namespace transport { namespace dpdk {

class dpdk_ctx;

class telemetry
{
public:
    // Registers the commands; only the first call per process does so (the
    // telemetry library keeps them until the process ends). Call after
    // rte_eal_init. False if the telemetry library refused them.
    static bool register_commands();

    // Makes ctx the context the commands describe.
    static void attach(const dpdk_ctx* ctx);
    // Detaches ctx if it is the one attached; returns once no command reads
    // it any more.
    static void detach(const dpdk_ctx* ctx);
};

}}} // namespace ixo::transport::dpdk
