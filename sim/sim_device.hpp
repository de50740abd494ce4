// The far end of the virtual wire: a simulated remote device that lives in
// the receive path of a net_ring port (an rx callback, so no thread, no
// system call and no copy: frames move as mbuf pointers). Everything the port
// transmits comes back out of the ring into the callback, which answers ARP
// for the device's address, and sinks (counts and frees) or echoes UDP
// datagrams to it; in source mode it also fills every receive burst with
// fresh datagrams to a given UDP port of the port, numbered in sequence (the
// first 8 payload bytes) and stamped with the TSC of the burst that brought
// them to the worker (the next 8: one stamp per burst, as it returns).
// Depends on DPDK only, so that it can also live in the preload library
// (preload.cpp).
#pragma once

#include <rte_ether.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ixo { namespace sim {

enum class sim_mode : uint8_t { sink, echo };

struct sim_device
{
    // Configuration, set before install.
    struct rte_ether_addr mac; // the device's MAC
    uint32_t ipv4     = 0;     // the device's address, network order
    uint16_t udp_port = 0;     // its UDP port, network order
    std::atomic<sim_mode> mode{sim_mode::sink};
    struct rte_mempool* source_pool = nullptr; // buffers of sourced frames

    // Source mode: on while source_to is non-zero (the port's UDP port,
    // network order), sending to source_ipv4 / source_mac.
    std::atomic<uint16_t> source_to{0};
    uint32_t source_ipv4 = 0;
    struct rte_ether_addr source_mac;
    size_t source_payload = 0;
    // Flows the source takes in turn, frame by frame: UDP ports source_to,
    // source_to + 1, ... (set while it is off).
    std::atomic<uint16_t> source_flows{1};
    // Frames per second the source keeps to from when it is turned on
    // (0: as many as each burst has room for). Set while it is off.
    std::atomic<uint64_t> source_rate_fps{0};

    // Counters, written by the polling thread only.
    std::atomic<uint64_t> sunk{0};
    std::atomic<uint64_t> sunk_bytes{0}; // UDP payload bytes of the sunk datagrams
    std::atomic<uint64_t> echoed{0};
    std::atomic<uint64_t> sourced{0};
    std::atomic<uint64_t> arp_replies{0};
    std::atomic<uint64_t> other{0};  // frames for nobody: dropped
    std::atomic<uint64_t> cycles{0}; // TSC cycles spent inside the callback

    // Adds the callback to receive queue 0 of port_id. The device must
    // outlive every later rx burst on that port.
    void install(uint16_t port_id);

    static uint16_t rx_callback(uint16_t port_id,
        uint16_t queue,
        struct rte_mbuf* pkts[],
        uint16_t nb_pkts,
        uint16_t max_pkts,
        void* arg);

private:
    uint16_t _process(struct rte_mbuf* pkts[], uint16_t nb_pkts, uint16_t max_pkts);
    uint16_t _source(struct rte_mbuf* pkts[], uint16_t out, uint16_t max_pkts, uint16_t to);

    uint64_t _next_seq = 0;
    // The flow of frame _next_seq (_next_seq % flows), for _flows_seen flows.
    uint16_t _next_flow  = 0;
    uint16_t _flows_seen = 0;
    // Pacing: where the source was turned on (its UDP port, time and
    // sequence number then); reset when it is off.
    uint16_t _paced_to   = 0;
    uint64_t _paced_tsc0 = 0;
    uint64_t _paced_seq0 = 0;
    // Headers of the sourced frames, built for the UDP port in _tmpl_to.
    uint8_t _tmpl[sizeof(struct rte_ether_hdr) + 20 + 8] = {};
    uint16_t _tmpl_to                                    = 0;
};

}} // namespace ixo::sim
