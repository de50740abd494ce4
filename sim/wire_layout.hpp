// The virtual wire's layout: a net_ring port (ring_offloads.cpp) at
// 192.168.10.1 whose far end is a simulated device (sim_device.hpp) at
// 192.168.10.2, MAC 02:0c:0d:00:00:02, UDP port 49600, carrying the users'
// 8000-byte payloads. The wire test and the wire benchmarks both use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ixo { namespace sim {

constexpr const char* WIRE_PORT_ADDR   = "192.168.10.1";
constexpr const char* WIRE_DEVICE_ADDR = "192.168.10.2";
constexpr const char* WIRE_DEVICE_MAC  = "02:0c:0d:00:00:02";
constexpr uint16_t WIRE_DEVICE_PORT    = 49600;
constexpr uint16_t WIRE_PORT_ID        = 0;
// The users' frames: 8000-byte payloads (MTU 9000 on the wire).
constexpr size_t WIRE_PAYLOAD = 8000;

}} // namespace ixo::sim
