// Causes the DPDK context logs before its failure texts "Could not allocate
// RX/TX pktbuf pool" and "Error with EAL initialization", which alone do not
// tell the user which of several mistakes to mend.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>

namespace ixo { namespace transport { namespace dpdk {

// The machine's hugepages per size, e.g. "2048 kB pages: 12 free of 64";
// "no hugepages reserved" when there are none.
std::string hugepage_text();

// Why rte_pktmbuf_pool_create refused the pool named name, from the sizes
// asked and rte_errno (err): the cache bound, too few buffers for the cache,
// or memory, with the free hugepages.
std::string pool_failure_cause(const std::string& name,
    unsigned num_bufs,
    unsigned cache_size,
    unsigned priv_size,
    uint16_t data_room,
    int err);

// The process holding the EAL's lock on the config file at config_path (a
// primary process of that file prefix), or 0 when none does (or the file
// does not exist).
pid_t eal_lock_holder(const std::string& config_path);

// Why rte_eal_init failed, from rte_errno (err) and the file prefix: the
// errno text, another primary holding the prefix's lock, or the likely
// causes, the permission first for a process without DPDK's privileges
// (privileged: root, or the capabilities DPDK uses; by default this
// process's own).
std::string eal_failure_cause(int err, const std::string& file_prefix);
std::string eal_failure_cause(int err, const std::string& file_prefix, bool privileged);

// Root, or the effective capabilities DPDK uses for hugepages, its runtime
// folder and physical addresses (CAP_SYS_ADMIN, CAP_IPC_LOCK, CAP_DAC_OVERRIDE).
bool has_dpdk_privileges();

}}} // namespace ixo::transport::dpdk
