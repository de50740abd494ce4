// The virtual wire: a net_ring port whose far end is a simulated device
// (sim/: wire_layout.hpp, sim_device.hpp, ring_offloads.cpp). Run inside the
// test rig with no tap and the ring as the port: scripts/bench gives the
// settings. Prints "RESULT <name> <value>".
#pragma once

#include "wire_layout.hpp"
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
    bool send      = true; // run the send direction
    bool recv      = true; // run the receive direction
    std::vector<int> cpus; // of the user threads (the first), from the round
    double paced_fps = 1.55e6; // rate of the paced receive run (100 GbE)
};

// Through the transport: a send client into the device's sink, and the
// device's source into a receive client, flooded and paced.
int run_wire_transport(const wire_options& opt);
// The same work in its best shape on the same CPUs: a user thread and the
// worker lcore handing mbufs over SP/SC rings in bulk, one tx_burst per
// batch; and, for information, one-core tx_burst and rx_burst loops.
int run_wire_reference(const wire_options& opt);

}} // namespace ixo::bench
