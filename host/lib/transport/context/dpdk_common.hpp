// DPDK context, EAL arguments and NIC ports.
#pragma once

#include "transport/context/dpdk_ctx.hpp"
#include "transport/bringup/dpdk_port.hpp"
#include "transport/bringup/eal_args.hpp"
