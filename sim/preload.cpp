// The virtual wire for any program: LD_PRELOAD this library and configure
// ring ports ("dpdk_vdev=net_ring0;net_ring1", MTU up to 65535), and every
// net_ring port gets the offloads the transport needs (ring_offloads.cpp)
// and, once started, a simulated device on its far end (sim_device.hpp).
//
// IXO_WIRE_DEVICE=ADDRESS,MAC,UDP_PORT[,sink|echo] selects the device; the
// default is "192.168.10.2,02:0c:0d:00:00:02,49600,sink". The devices are
// never freed: rx bursts may run until the process ends.
#include "sim_device.hpp"
#include <rte_byteorder.h>
#include <rte_ethdev.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace {

using start_fn = int (*)(uint16_t);

constexpr const char* DEFAULT_DEVICE = "192.168.10.2,02:0c:0d:00:00:02,49600,sink";

// Parses IXO_WIRE_DEVICE into dev; false (with a message) when malformed.
bool configure(ixo::sim::sim_device& dev)
{
    const char* env  = std::getenv("IXO_WIRE_DEVICE");
    std::string text = env != nullptr && *env != '\0' ? env : DEFAULT_DEVICE;
    std::vector<std::string> fields;
    std::stringstream ss(text);
    for (std::string f; std::getline(ss, f, ',');)
        fields.push_back(f);
    char* end           = nullptr;
    const long udp_port = fields.size() >= 3 ? std::strtol(fields[2].c_str(), &end, 10) : -1;
    const bool ok       = (fields.size() == 3 || fields.size() == 4)
        && inet_pton(AF_INET, fields[0].c_str(), &dev.ipv4) == 1
        && rte_ether_unformat_addr(fields[1].c_str(), &dev.mac) == 0 && end != nullptr && *end == '\0'
        && udp_port > 0 && udp_port < 65536
        && (fields.size() == 3 || fields[3] == "sink" || fields[3] == "echo");
    if (!ok) {
        std::fprintf(stderr,
            "ixo_wire: IXO_WIRE_DEVICE must be ADDRESS,MAC,UDP_PORT[,sink|echo], not \"%s\"\n", text.c_str());
        return false;
    }
    dev.udp_port = rte_cpu_to_be_16(static_cast<uint16_t>(udp_port));
    dev.mode.store(
        fields.size() == 4 && fields[3] == "echo" ? ixo::sim::sim_mode::echo : ixo::sim::sim_mode::sink);
    return true;
}

} // namespace

extern "C" int rte_eth_dev_start(uint16_t port_id)
{
    static start_fn real = reinterpret_cast<start_fn>(dlsym(RTLD_NEXT, "rte_eth_dev_start"));
    if (real == nullptr)
        return -ENOTSUP;
    const int rc = real(port_id);
    struct rte_eth_dev_info info;
    if (rc != 0 || rte_eth_dev_info_get(port_id, &info) != 0 || info.driver_name == nullptr
        || std::strcmp(info.driver_name, "net_ring") != 0)
        return rc;
    // One device per port for the life of the process, also across restarts.
    static ixo::sim::sim_device* devices[RTE_MAX_ETHPORTS] = {};
    if (devices[port_id] != nullptr)
        return rc;
    auto* dev      = new ixo::sim::sim_device;
    bool installed = false;
    if (configure(*dev)) {
        try {
            dev->install(port_id);
            installed = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ixo_wire: port %u: %s\n", unsigned(port_id), e.what());
        }
    }
    if (!installed) {
        delete dev;
        rte_eth_dev_stop(port_id);
        return -EINVAL;
    }
    devices[port_id] = dev;
    return rc;
}
