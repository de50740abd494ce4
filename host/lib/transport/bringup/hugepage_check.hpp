// Whether the machine's free hugepages hold the packet-buffer pools, checked
// before the EAL starts: too few otherwise show up late, as a pool that
// cannot be created, or as the EAL taking every free page first.
#pragma once

#include "transport/bringup/ctx_settings.hpp"
#include <ixo/device_addr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// A hugetlbfs mount and the free pages of its page size.
struct hugepage_mount
{
    std::string dir;
    uint64_t page_size  = 0; // bytes
    uint64_t free_pages = 0; // free pages of that size the mount can take
    // The mount has a size limit of its own (size=): free_pages is what is
    // left of it, when that is less than the machine's free pages.
    bool size_limited = false;
};

// Free pages left under a hugetlbfs mount's own size limit; false when the
// mount has none (or dir cannot be read).
bool mount_limit_free_pages(const std::string& dir, uint64_t& free_pages);

struct hugepage_state
{
    std::vector<hugepage_mount> mounts;
    uint64_t free_2m = 0;
    uint64_t free_1g = 0;

    // Reads the mounts from mounts_file and the free pages from sysfs_dir
    // (hugepages-<N>kB/free_hugepages), lowered to what a mount's own size
    // limit leaves; the default page size is that of meminfo_file.
    // A mount's own size limit is read at mount_root + its folder.
    static hugepage_state read(const std::string& mounts_file = "/proc/mounts",
        const std::string& sysfs_dir                          = "/sys/kernel/mm/hugepages",
        const std::string& meminfo_file                       = "/proc/meminfo",
        const std::string& mount_root                         = "");
};

// Bytes of hugepage memory one receive and one transmit pool of num_bufs
// buffers for mtu take together.
uint64_t pool_bytes(uint64_t mtu, uint64_t num_bufs);

// Bytes of hugepages the pools of `settings` for num_ports configured ports
// take with what DPDK itself needs, in whole pages of page_size.
uint64_t hugepage_need(const pool_settings& settings, size_t num_ports, uint64_t page_size);

// What check_hugepages raises, or "" when the pages suffice.
std::string hugepage_shortfall(const device_addr_t& dpdk_args,
    const pool_settings& settings,
    size_t num_ports,
    const hugepage_state& state);

// Raises ixo::runtime_error, logged first, when the pools of `settings` for
// num_ports configured ports cannot fit the free hugepages that dpdk_args
// (dpdk_huge_dir, dpdk_eal_args) leave to the EAL, or no hugetlbfs is
// mounted: the message gives the numbers and the fix. Passes when the EAL
// arguments carry --no-huge.
void check_hugepages(const device_addr_t& dpdk_args,
    const pool_settings& settings,
    size_t num_ports,
    const hugepage_state& state);

}}} // namespace ixo::transport::dpdk
