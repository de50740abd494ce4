// The host's /sys and /proc files, read under a root folder: "/" on the
// host itself, a fixture tree of the same files in tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ixo { namespace linktest {

class host_files
{
public:
    // root is a folder; paths given to the readers are absolute ("/proc/...").
    explicit host_files(std::string root);

    // The file's text with trailing blanks and newlines removed, or nothing
    // when it cannot be read.
    std::optional<std::string> read(const std::string& path) const;
    bool exists(const std::string& path) const;
    // Names in the folder, sorted; none when it cannot be read.
    std::vector<std::string> list(const std::string& dir) const;
    // The last part of a symbolic link's target ("vfio-pci" for a driver
    // link), or nothing when path is no link.
    std::optional<std::string> link_name(const std::string& path) const;

    const std::string& root() const { return _root; }
    // path under the root.
    std::string full(const std::string& path) const;

private:
    std::string _root;
};

// A kernel CPU list ("0-3,8,10-11"); nothing when the text is not one.
// Ranges are bounded (MAX_CPUS) so that a bad file cannot ask for billions.
std::optional<std::set<unsigned>> parse_cpu_list(const std::string& text);
// The set written back as a CPU list, ranges joined: "0-3,8".
std::string cpu_list_text(const std::set<unsigned>& cpus);

}} // namespace ixo::linktest
