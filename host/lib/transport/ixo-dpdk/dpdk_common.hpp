// DPDK context, EAL arguments and NIC ports.
#pragma once

#include "transport/ixo-dpdk/dpdk_ctx.hpp"
#include "transport/ixo-dpdk/dpdk_port.hpp"
#include "transport/ixo-dpdk/eal_args.hpp"
