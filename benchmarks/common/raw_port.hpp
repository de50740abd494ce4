// A DPDK port brought up without the transport, configured the way the
// transport configures its ports (IPv4 checksum offloads both ways, link-state
// interrupt, one queue pair), for the bare burst loops the transport is
// compared with. Needs an initialised EAL.
#pragma once

#include <rte_ether.h>
#include <rte_mempool.h>
#include <cstddef>
#include <cstdint>

namespace ixo { namespace bench {

struct raw_port
{
    uint16_t id              = 0;
    struct rte_mempool* pool = nullptr; // receive and transmit buffers
    struct rte_ether_addr mac;
    uint32_t ipv4 = 0; // network order
};

// Creates the pool (num_mbufs buffers of data_room bytes), configures and
// starts port id with the given MTU and waits for its link. ipv4 is dotted
// text. Raises std::runtime_error.
raw_port setup_raw_port(uint16_t id, uint32_t mtu, unsigned num_mbufs, uint16_t data_room, const char* ipv4);
void close_raw_port(raw_port& port);

}} // namespace ixo::bench
