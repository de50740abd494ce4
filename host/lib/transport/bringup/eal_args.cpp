#include "transport/bringup/eal_args.hpp"
#include "transport/common/log_component.hpp"
#include "transport/common/raise_logged.hpp"
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <boost/format.hpp>
#include <cstring>
#include <sstream>
#include <utility>

namespace ixo { namespace transport { namespace dpdk {

namespace {

const char* const EAL_PROGRAM_NAME = "ixo::transport::dpdk";

enum class value_kind {
    whole, // one pair with the whole value
    list,  // one pair per comma-separated item, empty items included
    vdev,  // one "--vdev" pair per non-empty ';'-separated device
    words, // the value's shell words, no option of its own
};

struct key_row
{
    const char* key;
    const char* option;
    value_kind kind;
};

// DPDK 22.11 refuses "-w", so the allow-list keys give "-a" pairs only.
const key_row EAL_KEY_TABLE[] = {
    {"dpdk_coremask", "-c", value_kind::whole},
    {"dpdk_corelist", "-l", value_kind::whole},
    {"dpdk_coremap", "--lcores", value_kind::whole},
    {"dpdk_master_lcore", "--main-lcore", value_kind::whole},
    {"dpdk_main_lcore", "--main-lcore", value_kind::whole},
    {"dpdk_pci_blacklist", "-b", value_kind::list},
    {"dpdk_pci_blocklist", "-b", value_kind::list},
    {"dpdk_pci_whitelist", "-a", value_kind::list},
    {"dpdk_pci_allowlist", "-a", value_kind::list},
    {"dpdk_log_level", "--log-level", value_kind::whole},
    {"dpdk_huge_dir", "--huge-dir", value_kind::whole},
    {"dpdk_file_prefix", "--file-prefix", value_kind::whole},
    {"dpdk_driver", "-d", value_kind::whole},
    {"dpdk_vdev", "--vdev", value_kind::vdev},
    {"dpdk_eal_args", nullptr, value_kind::words},
};

const key_row* find_row(const std::string& key)
{
    for (const key_row& row : EAL_KEY_TABLE) {
        if (key == row.key)
            return &row;
    }
    return nullptr;
}

void add_items(std::vector<std::string>& items, const key_row& row, const std::string& value)
{
    switch (row.kind) {
        case value_kind::whole:
            items.emplace_back(row.option);
            items.push_back(value);
            break;
        case value_kind::list: {
            // Every read yields an item, even an empty one: "" gives one pair,
            // "a," gives "a" and "".
            std::istringstream stream(value);
            std::string item;
            while (stream.good()) {
                std::getline(stream, item, ',');
                items.emplace_back(row.option);
                items.push_back(item);
            }
            break;
        }
        case value_kind::vdev: {
            size_t start = 0;
            while (start <= value.size()) {
                size_t end = value.find(';', start);
                if (end == std::string::npos)
                    end = value.size();
                if (end > start) {
                    items.emplace_back(row.option);
                    items.push_back(value.substr(start, end - start));
                }
                start = end + 1;
            }
            break;
        }
        case value_kind::words: {
            const std::vector<std::string> words = eal_args::split_shell_words(value);
            items.insert(items.end(), words.begin(), words.end());
            break;
        }
    }
}

[[noreturn]] void bad_words(const std::string& line, const char* why)
{
    const std::string msg = "dpdk_eal_args: " + std::string(why) + " in: " + printable(line);
    raise_logged<ixo::value_error>(DPDK_LOG, msg);
}

// Copies text and its NUL to pos, which has free_size bytes left; returns the
// next free byte. Raises when the text does not fit.
char* eal_add_text(std::vector<char*>& argv, size_t& free_size, char* pos, const std::string& text)
{
    const size_t need = text.size() + 1;
    if (need > free_size) {
        const std::string msg = str(boost::format("EAL arguments do not fit the %u-byte argument buffer")
            % eal_args::EAL_ARGS_BUF_SIZE);
        raise_logged<ixo::value_error>(DPDK_LOG, msg);
    }
    std::memcpy(pos, text.c_str(), need);
    argv.push_back(pos);
    free_size -= need;
    return pos + need;
}

// The process type the words ask the EAL for ("--proc-type=T" or
// "--proc-type T"; the last one counts, as in the EAL), or empty.
std::string proc_type_of(const std::vector<std::string>& items)
{
    static const std::string opt = "--proc-type";
    std::string type;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i] == opt && i + 1 < items.size())
            type = items[++i];
        else if (items[i].compare(0, opt.size() + 1, opt + "=") == 0)
            type = items[i].substr(opt.size() + 1);
    }
    return type;
}

} // namespace

std::vector<std::string> eal_args::keys()
{
    std::vector<std::string> out;
    for (const key_row& row : EAL_KEY_TABLE)
        out.emplace_back(row.key);
    return out;
}

// POSIX shell quoting, by hand: Boost's split_unix (escaped_list_separator)
// takes a backslash inside single quotes as an escape, refuses "\$" and a
// backslash-newline, drops empty words ('') and accepts an unterminated quote.
std::vector<std::string> eal_args::split_shell_words(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (++i == line.size())
                bad_words(line, "trailing backslash");
            if (line[i] != '\n') // backslash-newline joins lines
                word += line[i];
        } else if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
                bad_words(line, "unterminated single quote");
            word.append(line, i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size())
                    bad_words(line, "unterminated double quote");
                if (line[i] == '"')
                    break;
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] != '\0'
                    && std::strchr("$`\"\\\n", line[i + 1]) != nullptr) {
                    if (line[++i] != '\n')
                        word += line[i];
                } else {
                    word += line[i];
                }
            }
        } else {
            word += c;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

eal_args eal_args::make(const device_addr_t& dpdk_args)
{
    eal_args args;
    args._items.emplace_back(EAL_PROGRAM_NAME);
    for (const std::string& key : dpdk_args.keys()) {
        const key_row* row = find_row(key);
        if (row != nullptr)
            add_items(args._items, *row, dpdk_args[key]);
    }
    // A secondary process shares the primary's pools and ports, which the
    // transport creates and owns itself.
    if (proc_type_of(args._items) == "secondary")
        raise_logged<ixo::value_error>(
            DPDK_LOG, PRIMARY_ONLY_TEXT + std::string(" (dpdk_eal_args asks for --proc-type=secondary)"));

    args._buf.assign(EAL_ARGS_BUF_SIZE, '\0');
    args._argv.reserve(args._items.size() + 1);
    size_t free_size = args._buf.size();
    char* pos        = args._buf.data();
    for (const std::string& item : args._items)
        pos = eal_add_text(args._argv, free_size, pos, item);
    args._argv.push_back(nullptr);
    return args;
}

}}} // namespace ixo::transport::dpdk
