/*
 * Reads small kernel text files, folders and links under a chosen root, and turns kernel CPU lists
 * into sets and back. The readers pass their path through full(), which puts the root in front, so
 * the same absolute paths work on the host and in a fixture tree. Failure comes back as an empty
 * optional or an empty list, not as an exception of its own.
 */
#include "host_files.hpp"
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ixo { namespace linktest {

namespace {

// The kernel's own ceiling (CONFIG_NR_CPUS at most 8192).
constexpr unsigned MAX_CPUS = 8192;
// /sys and /proc files the checks read are short; more is not one of them.
constexpr std::streamsize MAX_FILE_BYTES = 1 << 20;

// Nine digits at most keep the value, up to 999999999, within 32 bits. Signs and blanks are
// refused.
std::optional<unsigned> parse_number(const std::string& text)
{
    if (text.empty() || text.size() > 9
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

} // namespace

host_files::host_files(std::string root) : _root(std::move(root))
{
    // Paths handed in begin with "/", so a trailing one here would double it; a lone "/" stays and
    // is handled in full().
    while (_root.size() > 1 && _root.back() == '/')
        _root.pop_back();
}

std::string host_files::full(const std::string& path) const
{
    return _root == "/" ? path : _root + path;
}

std::optional<std::string> host_files::read(const std::string& path) const
{
    std::ifstream in(full(path), std::ios::binary);
    if (!in)
        return std::nullopt;
    // In chunks: /proc files tell no size.
    std::string text;
    char chunk[4096];
    while (in && static_cast<std::streamsize>(text.size()) < MAX_FILE_BYTES) {
        // The last chunk is usually short and sets the stream's fail state, yet gcount() still
        // tells its length, so the bytes are appended before the loop tests the stream. Text
        // beyond MAX_FILE_BYTES is cut off, not refused.
        in.read(chunk, sizeof(chunk));
        text.append(chunk, static_cast<size_t>(in.gcount()));
    }
    if (in.bad())
        return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

bool host_files::exists(const std::string& path) const
{
    struct stat st;
    return ::stat(full(path).c_str(), &st) == 0;
}

std::vector<std::string> host_files::list(const std::string& dir) const
{
    std::vector<std::string> names;
    DIR* d = ::opendir(full(dir).c_str());
    if (d == nullptr)
        return names;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting keeps the findings the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> host_files::link_name(const std::string& path) const
{
    char buf[4096];
    const ssize_t n = ::readlink(full(path).c_str(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::nullopt;
    // readlink writes no terminating zero, so the length has to come from n.
    std::string target(buf, static_cast<size_t>(n));
    const size_t slash = target.find_last_of('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::optional<std::set<unsigned>> parse_cpu_list(const std::string& text)
{
    std::set<unsigned> cpus;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty())
            continue;
        // Without a dash, substr(0, npos) is the whole item and hi equals lo: "8" gives just 8.
        // "3-1" is refused, and the bound on hi is tested before the loop fills the set. Empty
        // items are skipped, so an empty text is an empty set and not an error.
        const size_t dash                = item.find('-');
        const std::optional<unsigned> lo = parse_number(item.substr(0, dash));
        const std::optional<unsigned> hi =
            dash == std::string::npos ? lo : parse_number(item.substr(dash + 1));
        if (!lo || !hi || *lo > *hi || *hi >= MAX_CPUS)
            return std::nullopt;
        for (unsigned c = *lo; c <= *hi; ++c)
            cpus.insert(c);
    }
    return cpus;
}

std::string cpu_list_text(const std::set<unsigned>& cpus)
{
    std::string out;
    for (auto it = cpus.begin(); it != cpus.end();) {
        const unsigned lo = *it;
        unsigned hi       = lo;
        // Extends the range while the next CPU follows directly: {0,1,2,3,8} stops at 3, writes
        // "0-3", then "8".
        while (++it != cpus.end() && *it == hi + 1)
            ++hi;
        out += (out.empty() ? "" : ",") + std::to_string(lo);
        if (hi != lo)
            out += "-" + std::to_string(hi);
    }
    return out;
}

}} // namespace ixo::linktest
