/*
 * Turns argument text into an ordered dictionary and back, and splits or joins such dictionaries
 * by device. The constructor scans the text once from left to right, and to_string quotes values
 * so that this scan reads them back. separate_device_addr uses split_group to sort keys into
 * numbered groups, then lays each group over the shared keys; combine_device_addrs adds suffixes
 * again. Malformed text leaves the constructor through malformed, which throws.
 */
#include <ixo/device_addr.hpp>
#include <ixo/exception.hpp>
#include <ixo/printable.hpp>
#include <cctype>
#include <map>

namespace ixo {

namespace {

bool is_blank(char c)
{
    // isspace is undefined for negative values other than EOF, so a char that may be signed must
    // be cast first.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        ++b;
    while (e > b && is_blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

[[noreturn]] void malformed(const std::string& args, const std::string& why)
{
    throw ixo::value_error("Malformed device address \"" + args + "\": " + why);
}

// Splits "name[N]" into name and N; false when the key has no group suffix.
bool split_group(const std::string& key, std::string& name, std::size_t& group)
{
    if (key.size() < 4 || key.back() != ']')
        return false;
    // The last bracket counts, so "a[1][0]" is key "a[1]" in group 0.
    const std::size_t open = key.rfind('[');
    // At least one character must stand before the bracket and one inside: "ab[]" has open 2 and
    // size 4, and 4 > 3 rejects it.
    if (open == std::string::npos || open == 0 || open + 2 > key.size() - 1)
        return false;
    std::size_t n = 0;
    for (std::size_t i = open + 1; i < key.size() - 1; ++i) {
        const char c = key[i];
        if (c < '0' || c > '9')
            return false;
        // Keeps n * 10 + 9 within SIZE_MAX, so the next step cannot wrap round to a smaller group
        // number.
        if (n > (SIZE_MAX - 9) / 10) // more digits than any real device count
            return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // The outputs are written only after the whole suffix has passed, so a false return leaves
    // them untouched.
    name  = key.substr(0, open);
    group = n;
    return true;
}

bool needs_quotes(const std::string& v)
{
    if (v.empty())
        return false;
    if (is_blank(v.front()) || is_blank(v.back()))
        return true;
    // '=' needs no quotes because an unquoted value runs to the next ',': "a=b=c" gives key a with
    // value "b=c".
    for (char c : v)
        if (c == ',' || c == '"' || c == '\\')
            return true;
    return false;
}

std::string quote(const std::string& v)
{
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

device_addr_t::device_addr_t(const std::string& args)
{
    const std::size_t n = args.size();
    std::size_t i       = 0;
    while (i < n) {
        // Key: up to '=' or ',' (quotes are not allowed in keys).
        std::string key;
        while (i < n && args[i] != '=' && args[i] != ',') {
            if (args[i] == '"')
                malformed(args, "quote in a key");
            key += args[i++];
        }
        key = trim(key);
        std::string val;
        bool has_value = false;
        if (i < n && args[i] == '=') {
            has_value = true;
            ++i;
            while (i < n && is_blank(args[i]))
                ++i;
            if (i < n && args[i] == '"') {
                ++i;
                bool closed = false;
                while (i < n) {
                    const char c = args[i++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    // i already stands past c, so args[i] is the character after the backslash;
                    // consuming it here keeps an escaped quote from closing the value.
                    if (c == '\\' && i < n && (args[i] == '"' || args[i] == '\\'))
                        val += args[i++];
                    else
                        val += c;
                }
                if (!closed)
                    malformed(args, "unterminated quote");
                while (i < n && is_blank(args[i]))
                    ++i;
                if (i < n && args[i] != ',')
                    malformed(args, "text after a quoted value");
            } else {
                while (i < n && args[i] != ',') {
                    if (args[i] == '"')
                        malformed(args, "quote inside an unquoted value");
                    val += args[i++];
                }
                val = trim(val);
            }
        }
        if (i < n) // the ',' that ends this item
            ++i;
        if (key.empty()) {
            if (has_value)
                malformed(args, "empty key");
            continue; // empty item
        }
        (*this)[key] = val;
    }
}

std::string device_addr_t::to_string() const
{
    std::string out;
    for (const auto& kv : *this) {
        if (!out.empty())
            out += ',';
        out += kv.first;
        out += '=';
        out += needs_quotes(kv.second) ? quote(kv.second) : kv.second;
    }
    return out;
}

std::string device_addr_t::to_pp_string() const
{
    if (empty())
        return "Empty Device Address\n";
    std::string out = "Device Address:\n";
    for (const auto& kv : *this)
        out += "    " + printable(kv.first) + ": " + printable(kv.second) + "\n";
    return out;
}

std::vector<device_addr_t> separate_device_addr(const device_addr_t& dev_addr)
{
    // The map sorts by group number, but the numbers are not returned: a[3] and a[7] end up at
    // positions 0 and 1 of the result.
    std::map<std::size_t, device_addr_t> groups;
    device_addr_t shared;
    for (const auto& kv : dev_addr) {
        std::string name;
        std::size_t group = 0;
        if (split_group(kv.first, name, group))
            groups[group][name] = kv.second;
        else
            shared[kv.first] = kv.second;
    }
    if (groups.empty()) {
        if (shared.empty())
            return {};
        return {shared};
    }
    std::vector<device_addr_t> out;
    out.reserve(groups.size());
    for (auto& g : groups) {
        device_addr_t merged = shared;
        // With true, a group value that differs from the shared one would raise value_error
        // instead of replacing it.
        merged.update(g.second, false); // a group's own value wins over a shared one
        out.push_back(merged);
    }
    return out;
}

device_addr_t combine_device_addrs(const std::vector<device_addr_t>& dev_addrs)
{
    if (dev_addrs.size() == 1)
        return dev_addrs.front();
    device_addr_t out;
    // Suffixes are vector positions, not the numbers once split off; an empty vector gives an
    // empty dictionary.
    for (std::size_t i = 0; i < dev_addrs.size(); ++i)
        for (const auto& kv : dev_addrs[i])
            out[kv.first + "[" + std::to_string(i) + "]"] = kv.second;
    return out;
}

} // namespace ixo
