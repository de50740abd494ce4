/*
 * Turns a failed pool creation or EAL start into text a user can act on. Each message opens with
 * the errno string and then tests causes in a fixed order, naming the first one the evidence
 * supports. That evidence is the sizes asked for, the hugepage counters in sysfs, the lock on the
 * EAL's config file and this process's effective capabilities. It is read anew on each call, so it
 * shows the machine at the time of the call, and whatever cannot be read counts as absent instead
 * of raising an error.
 */
#include "transport/bringup/ctx_diagnostics.hpp"
#include "transport/bringup/eal_files.hpp"
#include <fcntl.h>
#include <unistd.h>
#include <rte_errno.h>
#include <rte_mempool.h>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ixo { namespace transport { namespace dpdk {

namespace {

constexpr const char* HUGEPAGES_SYSFS = "/sys/kernel/mm/hugepages";
// A pool's cache must leave its flush threshold (1.5 times the cache) of
// buffers in the pool, as rte_mempool_create_empty checks.
constexpr double CACHE_FLUSH_FACTOR = 1.5;

// A missing file or a text that is no number leaves the stream failed and gives -1, which callers
// can tell from a real count of 0.
long read_count(const boost::filesystem::path& file)
{
    std::ifstream in(file.string());
    long value = -1;
    in >> value;
    return in ? value : -1;
}

} // namespace

std::string hugepage_text()
{
    std::ostringstream out;
    boost::system::error_code ec;
    bool any = false;
    // The error_code overloads keep a missing directory from throwing: ec ends the loop, and what
    // was gathered so far is returned.
    for (boost::filesystem::directory_iterator it(HUGEPAGES_SYSFS, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string dir = it->path().filename().string(); // hugepages-2048kB
        const long total      = read_count(it->path() / "nr_hugepages");
        // Drops sizes with nothing reserved (0) as well as counters that could not be read (-1).
        if (total <= 0)
            continue;
        // "hugepages-2048kB" gives "2048kB" here, and cutting the last two characters below leaves
        // "2048".
        const std::string size = dir.substr(dir.find('-') + 1);
        out << (any ? "; " : "") << size.substr(0, size.size() - 2)
            << " kB pages: " << read_count(it->path() / "free_hugepages") << " free of " << total;
        any = true;
    }
    return any ? out.str() : "no hugepages reserved";
}

std::string pool_failure_cause(const std::string& name,
    unsigned num_bufs,
    unsigned cache_size,
    unsigned priv_size,
    uint16_t data_room,
    int err)
{
    std::ostringstream out;
    out << "Pool " << name << " of " << num_bufs << " buffers (data room " << data_room
        << " bytes, private area " << priv_size << ", cache " << cache_size
        << ") could not be created: " << rte_strerror(err) << ". ";
    // The two size checks come before err because the arguments alone decide them. With a cache of
    // 256 and 300 buffers, 256 x 1.5 = 384 exceeds 300, so the cache is named whatever err says.
    if (cache_size > RTE_MEMPOOL_CACHE_MAX_SIZE)
        out << "The cache exceeds DPDK's bound of " << RTE_MEMPOOL_CACHE_MAX_SIZE
            << ": lower dpdk_mbuf_cache_size.";
    else if (double(cache_size) * CACHE_FLUSH_FACTOR > double(num_bufs))
        out << "Too few buffers for the cache: the pool needs at least " << CACHE_FLUSH_FACTOR
            << " x dpdk_mbuf_cache_size buffers; raise dpdk_num_mbufs or lower "
               "dpdk_mbuf_cache_size.";
    else if (err == ENOMEM || err == ENOSPC)
        out << "Not enough DPDK memory: reserve more hugepages or lower dpdk_num_mbufs (" << hugepage_text()
            << ").";
    else if (err == EEXIST)
        out << "A pool of that name already exists in this process.";
    else
        out << "Hugepages: " << hugepage_text() << ".";
    return out.str();
}

pid_t eal_lock_holder(const std::string& config_path)
{
    const int fd = open(config_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock probe;
    // Zeroed l_start and l_len make the probe cover the whole file, as a length of 0 reaches to
    // its end.
    std::memset(&probe, 0, sizeof(probe));
    probe.l_type       = F_WRLCK; // what the EAL's primary takes
    probe.l_whence     = SEEK_SET;
    // F_GETLK takes no lock: it overwrites probe with a conflicting lock and its owner, or sets
    // l_type to F_UNLCK when nothing conflicts.
    const pid_t holder = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
    close(fd);
    return holder;
}

bool has_dpdk_privileges()
{
    if (geteuid() == 0)
        return true;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 7, "CapEff:") != 0)
            continue;
        // CapEff is a hexadecimal bit mask; the three bits needed make 0x204002, and all of them
        // must be set.
        const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
        // CAP_DAC_OVERRIDE 1, CAP_IPC_LOCK 14, CAP_SYS_ADMIN 21.
        const unsigned long long needed = (1ull << 1) | (1ull << 14) | (1ull << 21);
        return (caps & needed) == needed;
    }
    return false;
}

std::string eal_failure_cause(int err, const std::string& file_prefix)
{
    return eal_failure_cause(err, file_prefix, has_dpdk_privileges());
}

std::string eal_failure_cause(int err, const std::string& file_prefix, bool privileged)
{
    std::ostringstream out;
    out << "rte_eal_init failed: " << (err != 0 ? rte_strerror(err) : "no error code") << ". ";
    const std::string config = eal_runtime_dir(file_prefix) + "/config";
    // Tested before the lock probe, because F_GETLK does not report locks held by the calling
    // process itself, and closing a descriptor of the file would drop them.
    if (err == EALREADY) {
        out << "The EAL is already initialised in this process.";
    } else if (const pid_t holder = eal_lock_holder(config)) {
        out << "Process " << holder << " is the primary of file prefix \"" << file_prefix
            << "\" (it holds the lock on " << config << "): give this one another dpdk_file_prefix.";
    } else {
        out << "Likely causes: ";
        // A privileged process still gets the permission cause when err itself says so, only
        // without the remark about root.
        if (!privileged || err == EACCES || err == EPERM)
            out << "no permission (" << (privileged ? "" : "not running as root: ")
                << "DPDK needs root, or the capabilities it uses: CAP_SYS_ADMIN, CAP_IPC_LOCK and "
                   "CAP_DAC_OVERRIDE for hugepages, physical addresses and /var/run/dpdk, "
                   "CAP_NET_ADMIN and CAP_NET_RAW for tap and af_packet ports), ";
        out << "too few free hugepages (" << hugepage_text()
            << "), another primary process with file prefix \"" << file_prefix
            << "\", or an EAL option it refused (its own messages above tell).";
    }
    return out.str();
}

}}} // namespace ixo::transport::dpdk
