// The log components of the transport's DPDK layer, named once.
#pragma once

namespace ixo { namespace transport { namespace dpdk {

// The I/O service, its worker, transmit stages and clients.
constexpr const char* IO_SERVICE_LOG = "DPDK::IO_SERVICE";
// The context, ports and links.
constexpr const char* DPDK_LOG = "DPDK";

}}} // namespace ixo::transport::dpdk
