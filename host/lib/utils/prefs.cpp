/*
 * Loads the preference files once into a single configuration and answers questions from it.
 * get_ixo_config is the gate: the first caller runs load under load_mutex and then raises a flag
 * that later callers test without locking. load tries each file through _update_conf_file, which
 * keeps a record of the outcome, and looked_at_files and describe_files report from those records.
 * The argument functions go through get_args, which looks up sections named key=value and lays the
 * caller's own arguments over them.
 */
#include "utils/prefs.hpp"
#include "utils/paths.hpp"
#include <ixo/cast.hpp>
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <boost/filesystem/operations.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace fs = boost::filesystem;

namespace ixo { namespace prefs {

namespace {

constexpr const char* IXO_CONF_FILE_VAR  = "IXO_CONFIG_FILE";
constexpr const char* IXO_USER_CONF_FILE = "ixo.conf";

std::string& system_config_path()
{
    // Function-local, so it is constructed on first use and can be reached from static
    // initialisers elsewhere.
    static std::string path = "/etc/ixo/ixo.conf";
    return path;
}

std::mutex& load_mutex()
{
    static std::mutex m;
    return m;
}

std::atomic<bool>& init_done()
{
    static std::atomic<bool> done{false};
    return done;
}

config_parser& conf_files()
{
    static config_parser _conf_files;
    return _conf_files;
}

// Written by the load under load_mutex, read after it.
std::vector<file_record>& file_records()
{
    static std::vector<file_record> records;
    return records;
}

// A line of 0 means the reason belongs to no particular line, and the text then leaves the line
// out.
void warn_skipped(const file_record& record)
{
    IXO_LOG_WARNING("PREFS",
        "Skipped " << record.label << " config file " << printable(record.path) << ": "
                   << printable(record.reason)
                   << (record.line ? " at line " + std::to_string(record.line) : "")
                   << "; none of its settings apply");
}

// named: the user named this file (IXO_CONFIG_FILE), so a file that is not
// there, or a path that cannot be tested, is warned about instead of passed over.
bool _update_conf_file(
    const std::string& path, const std::string& type, config_parser& conf, bool named = false)
{
    // An empty path, as passed for an unset IXO_CONFIG_FILE, leaves no record at all.
    if (path.empty())
        return false;
    // Starts as skipped, so the catch blocks below only have to fill in the reason.
    file_record record{type, path, file_record::skipped, "", 0};
    if (named) {
        // With ec, status reports trouble through its result instead of throwing, so an
        // unreachable path can be recorded with its reason.
        boost::system::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (st.type() == fs::file_not_found || st.type() == fs::status_error) {
            record.state  = st.type() == fs::file_not_found ? file_record::not_found : file_record::skipped;
            record.reason = ec ? ec.message() : "No such file or directory";
            file_records().push_back(record);
            warn_skipped(record);
            return false;
        }
    } else if (!fs::exists(fs::status(path))) {
        // Throwing form: errors other than not-found reach the caller.
        record.state = file_record::not_found;
        file_records().push_back(record);
        return false;
    }
    try {
        conf.read_file(path);
        IXO_LOG_DEBUG("PREFS", "Loaded " << type << " config file " << printable(path));
        record.state = file_record::loaded;
        file_records().push_back(record);
        return true;
    } catch (const config_parse_error& e) {
        record.reason = e.reason();
        record.line   = e.line();
    } catch (const std::exception& e) {
        record.reason = e.what();
    } catch (...) {
        record.reason = "unknown error";
    }
    IXO_LOG_DEBUG("PREFS", "Failed to load " << type << " config file " << printable(path));
    file_records().push_back(record);
    warn_skipped(record);
    return false;
}

void load(config_parser& conf)
{
    // A load that threw part way may have left records behind; the retry starts the list anew.
    file_records().clear();
    _update_conf_file(path_expandvars(system_config_path()), "system", conf);

    const fs::path xdg_home = get_xdg_config_home();
    // False covers a skipped file as well as a missing one, so a user file that fails to parse
    // also leads to the legacy one being tried.
    if (!_update_conf_file((xdg_home / IXO_USER_CONF_FILE).string(), "user", conf)) {
        const fs::path legacy_home = get_legacy_config_home();
        if (_update_conf_file((legacy_home / IXO_USER_CONF_FILE).string(), "user", conf)) {
            IXO_LOG_WARNING("PREFS",
                "Loaded config from " << printable(legacy_home.string())
                                      << ". This location is considered deprecated, consider moving your "
                                         "config file to "
                                      << printable(xdg_home.string()) << " instead.");
        }
    }

    try {
        const char* env = std::getenv(IXO_CONF_FILE_VAR);
        _update_conf_file(env != nullptr ? env : "", "ENV", conf, true);
    } catch (const std::exception&) {
        // Trouble with the environment-named file, warned about above, never
        // stops the load.
    }
}

// Options are layered by assignment, the last one winning. With type=x and serial=5 given, a=1 in
// section type=x and a=2 in section serial=5 yield a=2; if the caller also passes a=3, the result
// is a=3. The order of keys is therefore the order of precedence.
device_addr_t get_args(const device_addr_t& user_args, const std::vector<std::string>& keys)
{
    device_addr_t args;
    for (const std::string& key : keys) {
        if (!user_args.has_key(key) || user_args[key].empty())
            continue;
        // Sections are chosen from user_args, not from args, so an option set by one preset never
        // selects another.
        for (const auto& option : get_ixo_config().items(key + "=" + user_args[key]))
            args[option.first] = option.second;
    }
    for (const auto& kv : user_args)
        args[kv.first] = kv.second;
    return args;
}

} // namespace

config_parser& get_ixo_config()
{
    config_parser& conf = conf_files();
    // Pairs with the release store below: a thread that sees true also sees everything the load
    // wrote, without taking the mutex.
    if (init_done().load(std::memory_order_acquire))
        return conf;
    std::lock_guard<std::mutex> lock(load_mutex());
    // Tested again because another thread may have finished the load while this one waited. The
    // mutex already gives the ordering, so relaxed is enough.
    if (!init_done().load(std::memory_order_relaxed)) {
        load(conf); // throws before init_done is set: the next call loads again
        init_done().store(true, std::memory_order_release);
    }
    return conf;
}

bool is_guided_mode()
{
    config_parser& conf = get_ixo_config();
    if (!cast::from_str<bool>(conf.get<std::string>("Global", "guided_mode", "true")))
        return false;
    // Suspension has its own key, so resuming brings back whatever guided_mode was configured to,
    // even false.
    return !cast::from_str<bool>(conf.get<std::string>("Global", "guided_mode_suspended", "false"));
}

void suspend_guided_mode()
{
    get_ixo_config().set<std::string>("Global", "guided_mode_suspended", "true");
}

void resume_guided_mode()
{
    get_ixo_config().set<std::string>("Global", "guided_mode_suspended", "false");
}

device_addr_t get_qant_args(const device_addr_t& user_args)
{
    return get_args(user_args, {"type", "product", "serial"});
}

device_addr_t get_dpdk_args(const device_addr_t& user_args)
{
    return get_args(user_args, {"use_dpdk"});
}

device_addr_t get_dpdk_nic_args(const device_addr_t& nic_args)
{
    return get_args(nic_args, {"dpdk_mac"});
}

std::vector<file_record> looked_at_files()
{
    // Must come before the lock: get_ixo_config may take load_mutex itself, and a std::mutex
    // cannot be locked twice by one thread. The list is then copied while the lock is held.
    get_ixo_config();
    std::lock_guard<std::mutex> lock(load_mutex());
    return file_records();
}

std::string describe_files()
{
    std::string read, skipped, missing;
    auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
    for (const file_record& f : looked_at_files()) {
        const std::string name = printable(f.path) + " (" + f.label + ")";
        switch (f.state) {
            case file_record::loaded: add(read, name); break;
            case file_record::not_found: add(missing, name); break;
            case file_record::skipped:
                add(skipped,
                    name + (f.line ? " line " + std::to_string(f.line) : "") + ": " + printable(f.reason));
                break;
        }
    }
    // An unset variable left no record in the load, so it is added here by name.
    if (std::getenv(IXO_CONF_FILE_VAR) == nullptr)
        add(missing, std::string(IXO_CONF_FILE_VAR) + " unset");
    return "Preference files read: " + (read.empty() ? "none" : read) + "; skipped: "
        + (skipped.empty() ? "none" : skipped) + "; not found: " + (missing.empty() ? "none" : missing);
}

bool selects_section(const device_addr_t& args, const std::string& key)
{
    if (!args.has_key(key) || args[key].empty())
        return false;
    return !get_ixo_config().options(key + "=" + args[key]).empty();
}

// Collects the values the devices hold for key, then walks the sections that start with "key=".
// With key dpdk_mac, section dpdk_mac=AA:01 and a device holding aa:01, the exact search fails,
// the lower-case comparison succeeds, and the warning suggests [dpdk_mac=aa:01].
void warn_unselected_sections(
    const std::vector<device_addr_t>& devices, const std::string& key, const std::string& noun)
{
    std::vector<std::string> values;
    for (const device_addr_t& device : devices)
        if (device.has_key(key) && !device[key].empty())
            values.push_back(device[key]);
    const auto lower = [](std::string text) {
        // The unsigned char parameter matters: std::tolower is undefined for negative values other
        // than EOF, which a plain char can hold.
        std::transform(text.begin(), text.end(), text.begin(),
            [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    const std::string prefix = key + "=";
    config_parser& conf      = get_ixo_config();
    for (const std::string& section : conf.sections()) {
        // A section name shorter than the prefix simply compares unequal. Sections without options
        // are passed over, as they would add nothing to a device's arguments.
        if (section.compare(0, prefix.size(), prefix) != 0 || conf.options(section).empty())
            continue;
        const std::string value = section.substr(prefix.size());
        if (std::find(values.begin(), values.end(), value) != values.end())
            continue;
        std::string held, near;
        for (const std::string& v : values) {
            held += (held.empty() ? "" : ", ") + printable(v);
            // Keeps the first near match only, while held goes on gathering every value.
            if (near.empty() && lower(v) == lower(value))
                near = v;
        }
        IXO_LOG_WARNING("PREFS",
            "Preference section [" << printable(section) << "] matches no " << noun << "; the " << noun
                                   << "s' " << key << " values: " << (held.empty() ? "none" : held)
                                   << (near.empty() ? ""
                                                    : "; section names must match exactly: [" + prefix
                                                  + printable(near) + "] would"));
    }
}

namespace _internal {

// Only the next load reads this path; a configuration already loaded stays as it is until reset.
void set_system_config_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(load_mutex());
    system_config_path() = path;
}

void reset()
{
    std::lock_guard<std::mutex> lock(load_mutex());
    config_parser& conf = conf_files();
    // Rebuilt in the same storage, so the address that get_ixo_config returns stays the same. No
    // other thread may be using the configuration meanwhile, since its users hold a plain
    // reference and no lock.
    conf.~config_parser();
    new (&conf) config_parser();
    file_records().clear();
    init_done().store(false);
}

} // namespace _internal

}} // namespace ixo::prefs
