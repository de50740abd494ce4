/*
 * Deletes what a DPDK primary process leaves on disk for one file prefix. remove_eal_files takes
 * the hugetlbfs folders from its caller, or from hugetlbfs_mounts when given none, and deletes the
 * files in them whose names is_hugepage_file_of accepts. It then deletes the runtime folder it was
 * handed. Failed deletions are not reported; they only lower the returned count.
 */
#include "transport/bringup/eal_files.hpp"
#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

namespace ixo { namespace transport { namespace dpdk {

namespace {

constexpr const char* DPDK_RUNTIME_ROOT  = "/var/run/dpdk";
constexpr const char* HUGEPAGE_FILE_MARK = "map_";

// "<prefix>map_<digits>": a name of another prefix that merely starts with
// this one ("<prefix>x...map_0") does not match.
bool is_hugepage_file_of(const std::string& name, const std::string& prefix)
{
    const std::string head = prefix + HUGEPAGE_FILE_MARK;
    // The <= also turns away a name with nothing after the mark: for prefix "a", "amap_12"
    // matches, "amap_" and "amap_1x" do not.
    if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0)
        return false;
    return name.find_first_not_of("0123456789", head.size()) == std::string::npos;
}

} // namespace

std::string eal_runtime_dir(const std::string& prefix)
{
    return std::string(DPDK_RUNTIME_ROOT) + "/" + prefix;
}

std::vector<std::string> hugetlbfs_mounts()
{
    std::vector<std::string> mounts;
    std::ifstream in("/proc/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dev, dir, type;
        if (fields >> dev >> dir >> type && type == "hugetlbfs")
            mounts.push_back(dir);
    }
    return mounts;
}

size_t remove_eal_files(
    const std::string& prefix, const std::string& runtime_dir, std::vector<std::string> huge_dirs)
{
    namespace fs = boost::filesystem;
    // An empty prefix would match plain "map_0" files. This returns before the runtime folder is
    // touched as well.
    if (prefix.empty() || prefix.find('/') != std::string::npos)
        return 0;
    if (huge_dirs.empty())
        huge_dirs = hugetlbfs_mounts();
    size_t removed = 0;
    boost::system::error_code ec;
    for (const std::string& dir : huge_dirs) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_hugepage_file_of(it->path().filename().string(), prefix) && fs::remove(it->path(), ec))
                ++removed;
        }
        ec.clear();
    }
    if (!runtime_dir.empty()) {
        const auto count = fs::remove_all(runtime_dir, ec);
        // After an error the count may be no real number, so it is left out; a folder that does
        // not exist adds 0.
        if (!ec)
            removed += static_cast<size_t>(count);
    }
    return removed;
}

}}} // namespace ixo::transport::dpdk
