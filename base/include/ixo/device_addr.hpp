// The argument dictionary: key=value settings parsed from a text.
//
// Grammar: items separated by ','; each item is key=value, or a bare key
// (value empty). White space around keys and values is trimmed. A value may be
// double-quoted to carry ',' '=' or blanks; inside quotes \" and \\ stand for
// " and \ (any other backslash is kept as it is). Empty items (",,") are
// skipped; a repeated key keeps its first position and takes the last value.
// Malformed text raises ixo::value_error naming the text: an empty key
// ("=1"), a quote in a key or inside an unquoted value, an unterminated
// quote, or text after a closing quote.
//
// Groups: a key suffixed with [N] (N decimal digits) belongs to device group N
// for separate_device_addr.
#pragma once

#include <ixo/dict.hpp>
#include <ixo/printable.hpp>
#include <boost/lexical_cast.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace ixo {

class device_addr_t : public dict<std::string, std::string>
{
public:
    // Parses args (see the grammar above); raises ixo::value_error naming the
    // text when it is malformed. The empty string gives an empty dictionary.
    device_addr_t(const std::string& args = "");
    device_addr_t(const char* args) : device_addr_t(std::string(args)) {}

    // One line "key=value" joined by ','; values are quoted where needed, so
    // that device_addr_t(to_string()) gives the same dictionary back.
    std::string to_string() const;

    // Multi-line, human-readable form: "Device Address:\n" then one
    // "    key: value\n" per pair ("Empty Device Address\n" when empty).
    std::string to_pp_string() const;

    // Reads key as T; the default when the key is absent. Raises
    // std::runtime_error "cannot cast <key> = <value>" when the text does not convert.
    template <typename T>
    T cast(const std::string& key, const T& def) const
    {
        if (!has_key(key))
            return def;
        const std::string& val = (*this)[key];
        try {
            return boost::lexical_cast<T>(val);
        } catch (const boost::bad_lexical_cast&) {
            throw std::runtime_error("cannot cast " + printable(key) + " = " + printable(val));
        }
    }
};

// Splits arguments into one dictionary per device. Keys named key[N] go to
// group N (as key, without the suffix); only the numbers used make groups,
// in ascending N. Keys without a suffix are copied into every group, first,
// and a group's own key[N] overrides such a shared key. Without any [N] key
// the result is one dictionary holding all the arguments (none for an empty
// one). Example: "use_dpdk=1,dpdk_mac[0]=A,dpdk_mac[1]=B" gives
// {use_dpdk=1,dpdk_mac=A} and {use_dpdk=1,dpdk_mac=B}.
std::vector<device_addr_t> separate_device_addr(const device_addr_t& dev_addr);

// Inverse of separate_device_addr: one dictionary is returned as it is;
// with several, every key of dictionary i gets the suffix [i].
device_addr_t combine_device_addrs(const std::vector<device_addr_t>& dev_addrs);

} // namespace ixo
