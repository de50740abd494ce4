#include "utils/config_parser.hpp"
#include <boost/property_tree/ini_parser.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ixo {

namespace {

std::string errno_text(int err)
{
    char buf[128];
    return strerror_r(err, buf, sizeof(buf));
}

// Why a file of this mode is not read; empty for a regular file.
const char* not_regular_reason(mode_t mode)
{
    if (S_ISREG(mode))
        return "";
    if (S_ISDIR(mode))
        return "not a regular file (a directory)";
    if (S_ISFIFO(mode))
        return "not a regular file (a FIFO)";
    if (S_ISCHR(mode))
        return "not a regular file (a character device)";
    if (S_ISBLK(mode))
        return "not a regular file (a block device)";
    if (S_ISSOCK(mode))
        return "not a regular file (a socket)";
    return "not a regular file";
}

std::string too_large_reason(unsigned long long size)
{
    return "larger than the " + std::to_string(config_parser::MAX_FILE_SIZE >> 20)
        + " MiB a preference file may hold (" + std::to_string(size) + " bytes)";
}

class fd_owner
{
public:
    explicit fd_owner(int fd) : _fd(fd) {}
    fd_owner(const fd_owner&)            = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    int get() const { return _fd; }

private:
    int _fd;
};

// The whole text of a regular file of at most MAX_FILE_SIZE bytes. The mode
// is tested before the file is opened, so that a device is never opened
// (opening some has effects of its own), and again on the open descriptor,
// in case the path was replaced in between. O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer.
std::string read_bounded(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw config_parse_error(path, "cannot open file (" + errno_text(errno) + ")", 0);
    if (!S_ISREG(st.st_mode))
        throw config_parse_error(path, not_regular_reason(st.st_mode), 0);

    const fd_owner fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        throw config_parse_error(path, "cannot open file (" + errno_text(errno) + ")", 0);
    if (::fstat(fd.get(), &st) != 0)
        throw config_parse_error(path, "cannot read file (" + errno_text(errno) + ")", 0);
    if (!S_ISREG(st.st_mode))
        throw config_parse_error(path, not_regular_reason(st.st_mode), 0);
    if (static_cast<unsigned long long>(st.st_size) > config_parser::MAX_FILE_SIZE)
        throw config_parse_error(path, too_large_reason(static_cast<unsigned long long>(st.st_size)), 0);

    // Read to the end, not to st_size: the file may have grown since. Past
    // the limit it is refused all the same.
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw config_parse_error(path, "cannot read file (" + errno_text(errno) + ")", 0);
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > config_parser::MAX_FILE_SIZE)
            throw config_parse_error(path, too_large_reason(text.size()), 0);
    }
    return text;
}

} // namespace

config_parser::config_parser(const std::string& path)
{
    if (path.empty())
        return;
    const std::string text = read_bounded(path);
    // The reader would keep a NUL inside a value, where any C-string reading
    // of it stops: "dpdk_num_mbufs=10\0 1024" would be read as 10.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        throw config_parse_error(path, "NUL byte in the line",
            1 + static_cast<unsigned long>(std::count(text.begin(), text.begin() + long(nul), '\n')));
    std::istringstream in(text);
    try {
        boost::property_tree::read_ini(in, _pt);
    } catch (const boost::property_tree::file_parser_error& e) {
        throw config_parse_error(path, e.message(), e.line());
    } catch (const boost::property_tree::ptree_error& e) {
        throw config_parse_error(path, e.what(), 0);
    }
}

std::vector<std::string> config_parser::sections() const
{
    std::vector<std::string> out;
    for (const auto& child : _pt)
        out.push_back(child.first);
    return out;
}

std::vector<std::string> config_parser::options(const std::string& section) const
{
    std::vector<std::string> out;
    auto sec = _pt.get_child_optional(boost::property_tree::ptree::path_type(section));
    if (!sec)
        return out;
    for (const auto& child : *sec)
        out.push_back(child.first);
    return out;
}

std::vector<std::pair<std::string, std::string>> config_parser::items(const std::string& section) const
{
    std::vector<std::pair<std::string, std::string>> out;
    auto sec = _pt.get_child_optional(boost::property_tree::ptree::path_type(section));
    if (!sec)
        return out;
    out.reserve(sec->size());
    for (const auto& child : *sec)
        out.emplace_back(child.first, child.second.data());
    return out;
}

void config_parser::read_file(const std::string& path)
{
    config_parser other(path);
    // What the path-wise get and set of each option would do, in one step
    // per option. A section whose name holds '.' names a nested path, which
    // holds no options in a file as read: nothing of it is merged. A key
    // holding '.' cannot be read back: such a file is refused before
    // anything is merged, so that it is applied completely or not at all.
    const auto nested = [](const std::string& name) { return name.find('.') != std::string::npos; };
    for (const auto& section : other._pt) {
        if (nested(section.first))
            continue;
        for (const auto& option : section.second)
            if (nested(option.first))
                throw ixo::key_error(
                    "[config_parser] Key " + option.first + " not found in section " + section.first);
    }
    if (_pt.empty()) {
        // Nothing to overlay: the file's own tree is the result, less what a
        // merge would not copy.
        for (auto it = other._pt.begin(); it != other._pt.end();)
            it = nested(it->first) || it->second.empty() ? other._pt.erase(it) : std::next(it);
        _pt.swap(other._pt);
        return;
    }
    for (const auto& section : other._pt) {
        if (nested(section.first) || section.second.empty())
            continue;
        auto target = _pt.find(section.first);
        boost::property_tree::ptree& into =
            target != _pt.not_found() ? target->second : _pt.push_back({section.first, {}})->second;
        for (const auto& option : section.second) {
            auto existing = into.find(option.first);
            if (existing != into.not_found())
                existing->second.data() = option.second.data();
            else
                into.push_back({option.first, boost::property_tree::ptree(option.second.data())});
        }
    }
}

} // namespace ixo
