// The files a primary EAL process keeps for its file prefix: a hugepage file
// per memory segment ("<prefix>map_<n>" on a hugetlbfs mount) and a runtime
// folder (config lock, memory maps, sockets). DPDK's secondary processes
// (dpdk-dumpcap, dpdk-pdump, dpdk-proc-info) need them while the primary
// runs; rte_eal_cleanup leaves them behind, and the hugepage files keep the
// machine's hugepages taken until someone deletes them.
#pragma once

#include <string>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// Where a root process's EAL keeps the runtime folder of prefix.
std::string eal_runtime_dir(const std::string& prefix);

// Mount points of the hugetlbfs file systems, from /proc/mounts.
std::vector<std::string> hugetlbfs_mounts();

// Removes prefix's hugepage files from huge_dirs (every hugetlbfs mount when
// empty) and the runtime folder runtime_dir. Only for the primary of that
// prefix, after rte_eal_cleanup. Returns the number of entries removed.
size_t remove_eal_files(
    const std::string& prefix, const std::string& runtime_dir, std::vector<std::string> huge_dirs = {});

}}} // namespace ixo::transport::dpdk
