// INI configuration: sections of string options, read from files.
#pragma once

#include <ixo/exception.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ixo {

// A file the INI reader refused: what() is "Unable to parse file <path>";
// reason() and line() say why (line 0 when it names none, as for a file that
// cannot be opened, is not a regular file or is too large).
struct config_parse_error : ixo::runtime_error
{
    config_parse_error(const std::string& path, const std::string& reason, unsigned long line)
        : ixo::runtime_error("Unable to parse file " + path)
        , _reason(reason)
        , _line(line)
    {}
    const std::string& reason() const { return _reason; }
    unsigned long line() const { return _line; }

private:
    std::string _reason;
    unsigned long _line;
};

// Sections and options of INI files as a two-level tree. Paths are
// "section.key": a '.' inside a section name or key names a nested entry.
class config_parser
{
    // Keeps a default or a value from choosing the type: get("s", "k", "x")
    // reads a std::string, not a char array.
    template <typename T>
    using nodeduce_t = typename std::common_type<T>::type;

public:
    // The largest file read. A preference file holds tens of settings; 1 MiB
    // is room for about 100 000 lines, and bounds the memory and time that a
    // wrong file (a log, a disk image) costs before it is refused.
    static constexpr size_t MAX_FILE_SIZE = size_t(1) << 20;

    // Reads path; the empty path gives an empty configuration. Only a regular
    // file (or a symbolic link to one) of at most MAX_FILE_SIZE bytes is
    // read: a FIFO, a device or a directory is refused without reading from
    // it, and opening never waits. Raises config_parse_error (an
    // ixo::runtime_error "Unable to parse file <path>") for a file that cannot
    // be opened, is refused so, or is not valid INI; a line holding a NUL byte
    // is malformed.
    explicit config_parser(const std::string& path = "");

    config_parser(const config_parser&)            = delete;
    config_parser& operator=(const config_parser&) = delete;

    // Names of the top-level entries, in file order.
    std::vector<std::string> sections() const;
    // Keys of the section's options in order; empty for an absent section.
    std::vector<std::string> options(const std::string& section) const;
    // The section's options with their values, in order: what get() gives
    // for each key of options(), in one pass.
    std::vector<std::pair<std::string, std::string>> items(const std::string& section) const;

    // The option's value; ixo::key_error when the section or key is absent.
    template <typename T = std::string>
    T get(const std::string& section, const std::string& key) const
    {
        auto child = _pt.get_child_optional(_path(section, key));
        if (!child)
            throw ixo::key_error("[config_parser] Key " + key + " not found in section " + section);
        return child->get_value<T>();
    }

    // The option's value, or def when the section or key is absent.
    template <typename T = std::string>
    T get(const std::string& section, const std::string& key, const nodeduce_t<T>& def) const
    {
        auto child = _pt.get_child_optional(_path(section, key));
        return child ? child->get_value<T>() : def;
    }

    // Stores a value in memory: in place when present, else appended.
    template <typename T = std::string>
    void set(const std::string& section, const std::string& key, const nodeduce_t<T>& value)
    {
        _pt.put(_path(section, key), value);
    }

    // Overlays a file key by key: its values win, other keys stay. The file
    // is applied completely or not at all: on any error (the constructor's
    // runtime_error, or key_error for a key that is not addressable, such as
    // one containing '.') this configuration is left unchanged.
    void read_file(const std::string& path);

private:
    static boost::property_tree::ptree::path_type _path(const std::string& section, const std::string& key)
    {
        return boost::property_tree::ptree::path_type(section + "." + key);
    }

    boost::property_tree::ptree _pt;
};

} // namespace ixo
