/*
 * Compares the hugepage memory that the packet-buffer pools need with what is free, and words an
 * error when it falls short. hugepage_state::read takes a snapshot of mounts and free pages from
 * the kernel's text files. hugepage_shortfall works on that snapshot alone: it picks the mounts
 * the EAL arguments leave usable, adds up their free bytes and compares them with hugepage_need.
 * check_hugepages turns a non-empty message into an exception. Sizes are in bytes throughout,
 * converted from the kernel's kB on reading and to MiB in messages.
 */
#include "transport/bringup/hugepage_check.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include "transport/bringup/eal_args.hpp"
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <boost/format.hpp>
#include <sys/statfs.h>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace ixo { namespace transport { namespace dpdk {

namespace {

constexpr uint64_t MIB     = 1ull << 20;
constexpr uint64_t PAGE_2M = 2 * MIB;
constexpr uint64_t PAGE_1G = 1024 * MIB;
// Per buffer: the mempool's object header, the mbuf itself, the receive
// private area, and the data room beyond the MTU (as the context sizes
// them), each object rounded to a cache line.
constexpr uint64_t MEMPOOL_OBJ_HEADER = 64;
constexpr uint64_t MBUF_SIZE          = 128;
constexpr uint64_t RX_EXTRA           = 40 + 158;
constexpr uint64_t TX_EXTRA           = 128;
constexpr uint64_t CACHE_LINE         = 64;
// What the EAL, the ports' rings and descriptors, the rx table and the
// service queues take besides the pools: measured well below this.
constexpr uint64_t DPDK_OWN_BYTES = 32 * MIB;

// Works for steps that are not powers of two; a step of 0 returns v unchanged instead of dividing
// by zero.
uint64_t round_up(uint64_t v, uint64_t to)
{
    return to == 0 ? v : (v + to - 1) / to * to;
}

// A missing file or one without a number gives 0, so a page size the kernel has no folder for
// counts as having no free pages.
uint64_t read_u64(const std::string& path)
{
    std::ifstream in(path);
    uint64_t v = 0;
    in >> v;
    return in ? v : 0;
}

// "pagesize=1G" / "pagesize=2M" of a mount's options; 0 when absent.
uint64_t mount_page_size(const std::string& options)
{
    std::istringstream in(options);
    std::string opt;
    while (std::getline(in, opt, ',')) {
        if (opt.compare(0, 9, "pagesize=") != 0)
            continue;
        const std::string v = opt.substr(9);
        const uint64_t n    = std::strtoull(v.c_str(), nullptr, 10);
        // strtoull stops at the suffix, which then scales the number: "2M" gives 2 << 20 =
        // 2097152. The 'B' stands in for an empty value, on which back() must not be called.
        switch (v.empty() ? 'B' : v.back()) {
            case 'K':
            case 'k': return n << 10;
            case 'M':
            case 'm': return n << 20;
            case 'G':
            case 'g': return n << 30;
            default: return n;
        }
    }
    return 0;
}

// Rounds up, so a single byte shows as "1 MiB".
std::string mib(uint64_t bytes)
{
    return std::to_string(round_up(bytes, MIB) / MIB) + " MiB";
}

} // namespace

// free_pages is written only when the result is true.
bool mount_limit_free_pages(const std::string& dir, uint64_t& free_pages)
{
    struct statfs st;
    if (statfs(dir.c_str(), &st) != 0)
        return false;
    // hugetlbfs reports blocks (pages) only for a mount with a size limit;
    // 0 or all ones without one.
    if (st.f_blocks == 0 || st.f_blocks == static_cast<decltype(st.f_blocks)>(-1))
        return false;
    free_pages = static_cast<uint64_t>(st.f_bfree);
    return true;
}

hugepage_state hugepage_state::read(const std::string& mounts_file,
    const std::string& sysfs_dir,
    const std::string& meminfo_file,
    const std::string& mount_root)
{
    hugepage_state s;
    s.free_2m = read_u64(sysfs_dir + "/hugepages-2048kB/free_hugepages");
    s.free_1g = read_u64(sysfs_dir + "/hugepages-1048576kB/free_hugepages");

    // Applies to mounts without a pagesize option, and stays at 2 MiB if meminfo has no
    // "Hugepagesize:" line.
    uint64_t default_size = PAGE_2M;
    std::ifstream meminfo(meminfo_file);
    for (std::string line; std::getline(meminfo, line);) {
        // 13 is the length of the label. strtoull skips the blanks after it, so "Hugepagesize:
        // 2048 kB" gives 2048 << 10 = 2097152 bytes.
        if (line.compare(0, 13, "Hugepagesize:") == 0)
            default_size = std::strtoull(line.c_str() + 13, nullptr, 10) << 10; // kB
    }

    std::ifstream mounts(mounts_file);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream in(line);
        std::string dev, dir, type, options;
        if (!(in >> dev >> dir >> type >> options) || type != "hugetlbfs")
            continue;
        hugepage_mount m;
        m.dir       = dir;
        m.page_size = mount_page_size(options);
        if (m.page_size == 0)
            m.page_size = default_size;
        // The sysfs folders are named in kB: 2097152 >> 10 makes "hugepages-2048kB".
        m.free_pages =
            read_u64(sysfs_dir + "/hugepages-" + std::to_string(m.page_size >> 10) + "kB/free_hugepages");
        uint64_t limit_free = 0;
        // A limit counts only when it is tighter than the machine's free pages: with 100 pages
        // free, a limit leaving 40 gives 40 and sets size_limited, one leaving 200 changes
        // nothing.
        if (mount_limit_free_pages(mount_root + m.dir, limit_free) && limit_free < m.free_pages) {
            m.free_pages   = limit_free;
            m.size_limited = true;
        }
        s.mounts.push_back(m);
    }
    return s;
}

// For an MTU of 1500, a receive buffer is 64 + 128 + 1500 + 198 = 1890 bytes, rounded to 1920, and
// a transmit buffer 1820, rounded to 1856: 3776 bytes for the pair, times num_bufs.
uint64_t pool_bytes(uint64_t mtu, uint64_t num_bufs)
{
    const uint64_t rx = round_up(MEMPOOL_OBJ_HEADER + MBUF_SIZE + mtu + RX_EXTRA, CACHE_LINE);
    const uint64_t tx = round_up(MEMPOOL_OBJ_HEADER + MBUF_SIZE + mtu + TX_EXTRA, CACHE_LINE);
    return (rx + tx) * num_bufs;
}

uint64_t hugepage_need(const pool_settings& settings, size_t num_ports, uint64_t page_size)
{
    const uint64_t pools =
        pool_bytes(settings.mtu, static_cast<uint64_t>(settings.num_mbufs) * std::max<size_t>(num_ports, 1));
    // DPDK's heap packs its objects into whole pages.
    return round_up(pools + DPDK_OWN_BYTES, page_size);
}

void check_hugepages(const device_addr_t& dpdk_args,
    const pool_settings& settings,
    size_t num_ports,
    const hugepage_state& state)
{
    const std::string msg = hugepage_shortfall(dpdk_args, settings, num_ports, state);
    if (!msg.empty())
        raise_logged(DPDK_LOG, msg);
}

// The order of the checks matters: --no-huge passes before mounts are looked at, a missing mount
// is reported even when the pool settings are zero, and the sizes are compared last.
std::string hugepage_shortfall(const device_addr_t& dpdk_args,
    const pool_settings& settings,
    size_t num_ports,
    const hugepage_state& state)
{
    std::vector<std::string> eal_words;
    if (dpdk_args.has_key("dpdk_eal_args"))
        eal_words = eal_args::split_shell_words(dpdk_args["dpdk_eal_args"]);
    // Compares whole words, so an option matches only when it stands alone as an argument.
    auto has_word = [&](const char* w) {
        return std::find(eal_words.begin(), eal_words.end(), w) != eal_words.end();
    };
    if (has_word("--no-huge"))
        return "";

    const uint64_t mtu       = settings.mtu;
    const uint64_t num_mbufs = static_cast<uint64_t>(settings.num_mbufs);

    // The mounts the EAL would use: the one named, or one per page size.
    std::vector<hugepage_mount> usable;
    std::set<uint64_t> sizes;
    const std::string huge_dir = dpdk_args.has_key("dpdk_huge_dir") ? dpdk_args["dpdk_huge_dir"] : "";
    for (const hugepage_mount& m : state.mounts) {
        // Without a named folder, insert().second is true just for the first mount of each page
        // size. Mounts of one size draw on the same free pages, so adding a second would count
        // them twice.
        if (huge_dir.empty() ? sizes.insert(m.page_size).second : m.dir == huge_dir)
            usable.push_back(m);
    }
    const std::string fix = "reserve and mount them with scripts/setup (as root; IXO_HUGEPAGES_2M=N "
                            "sets the 2 MiB pages), or dpdk-hugepages.py --setup 1G";
    if (usable.empty() && !has_word("--in-memory")) {
        return (huge_dir.empty() ? std::string("No hugetlbfs is mounted")
                                 : "dpdk_huge_dir=" + printable(huge_dir) + " is not a hugetlbfs mount")
            + " (free hugepages: " + std::to_string(state.free_2m) + " of 2 MiB, "
            + std::to_string(state.free_1g) + " of 1 GiB): " + fix;
    }
    // With either value zero there is no pool to size, so nothing is compared.
    if (mtu == 0 || num_mbufs == 0)
        return "";

    uint64_t free_bytes = 0;
    uint64_t page_size  = PAGE_1G;
    std::string where;
    for (const hugepage_mount& m : usable) {
        free_bytes += m.free_pages * m.page_size;
        // The smallest page size among the mounts sets the rounding of the need: with 2 MiB and 1
        // GiB mounts it is rounded to 2 MiB.
        page_size = std::min(page_size, m.page_size);
        where += (where.empty() ? "" : ", ") + std::to_string(m.free_pages) + " of " + mib(m.page_size)
            + " under " + m.dir + (m.size_limited ? " (what its own size limit leaves)" : "");
    }
    // An empty list gets this far only with --in-memory; the free pages then come from the
    // machine-wide counts.
    if (usable.empty()) { // --in-memory: pages of any size, no mount
        free_bytes = state.free_2m * PAGE_2M + state.free_1g * PAGE_1G;
        page_size  = state.free_2m ? PAGE_2M : PAGE_1G;
        where = std::to_string(state.free_2m) + " of 2 MiB, " + std::to_string(state.free_1g) + " of 1 GiB";
    }
    const uint64_t num_bufs = num_mbufs * std::max<size_t>(num_ports, 1);
    const uint64_t pools    = pool_bytes(mtu, num_bufs);
    const uint64_t need     = hugepage_need(settings, num_ports, page_size);
    if (need <= free_bytes)
        return "";
    // boost::format prints by the argument's own type, so %u is fine for the 64-bit values; the
    // arguments must keep the order of the placeholders.
    return str(boost::format(
                   "Too few free hugepages: the packet-buffer pools need about %s (a receive and a transmit "
                   "pool of %u buffers for dpdk_mtu=%u, dpdk_num_mbufs=%u times %u port(s)) and DPDK itself "
                   "about %s, %s in all; free: %s (%s): %s, or lower dpdk_num_mbufs or dpdk_mtu")
        % mib(pools) % num_bufs % mtu % num_mbufs % std::max<size_t>(num_ports, 1) % mib(DPDK_OWN_BYTES)
        % mib(need) % where % mib(free_bytes) % fix);
}

}}} // namespace ixo::transport::dpdk
