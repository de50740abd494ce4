// The virtual wire: a net_ring port whose far end is a simulated device
// (sim/: wire_layout.hpp, sim_device.hpp, ring_offloads.cpp). Run inside the
// test rig with no tap and the ring as the port: scripts/bench gives the
// settings. Prints "RESULT <name> <value>".
#pragma once

#include "wire_layout.hpp"
#include <string>
#include <vector>

namespace ixo { namespace bench {

// The wire's layout, shared with the wire test.
using sim::WIRE_DEVICE_ADDR;
using sim::WIRE_DEVICE_MAC;
using sim::WIRE_DEVICE_PORT;
using sim::WIRE_PAYLOAD;
using sim::WIRE_PORT_ADDR;
using sim::WIRE_PORT_ID;

struct wire_options
{
    double seconds = 2.0;
    bool send      = true;     // run the send direction
    bool recv      = true;     // run the receive direction
    std::vector<int> cpus;     // of the user threads (the first), from the round
    double paced_fps = 1.55e6; // rate of the paced receive run (100 GbE)
    // The user's calls: the burst calls (up to 16 frames per ring
    // operation) or one frame per call.
    bool burst_calls = true;
    // Flow counts of the extra runs (one link and client each, served by
    // one user thread); the main runs have one flow.
    std::vector<unsigned> flows;
    // Another build's bench_wire, run as the phase "base" of each round
    // beside this one (its results prefixed "base_"): a before/after pair.
    std::string base;
    // The user copies all 8000 payload bytes in (send) and out (receive)
    // of a buffer of its own: extra runs "wire_send_copy", "wire_recv_copy".
    bool copy = true;
};

// Through the transport: a send client into the device's sink, and the
// device's source into a receive client, flooded and paced.
int run_wire_transport(const wire_options& opt);
// The same work in its best shape on the same CPUs: a user thread and the
// worker lcore handing mbufs over SP/SC rings in bulk, one tx_burst per
// batch; and, for information, one-core tx_burst and rx_burst loops.
int run_wire_reference(const wire_options& opt);
// One send client per port, each port with a worker of its own and each
// user on a CPU of its own (--cpus), at once: "workers<N>_send_fps" in total.
int run_wire_workers(const wire_options& opt);

}} // namespace ixo::bench
