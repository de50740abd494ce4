// Preference files merged into one process-wide configuration, and the
// preset argument sets they hold.
//
// Files, later ones winning key by key: /etc/ixo/ixo.conf, then
// $XDG_CONFIG_HOME/ixo.conf (or ~/.config/ixo.conf; ~/.ixo/ixo.conf, which is
// deprecated, only when that one is not loaded), then the file named by
// IXO_CONFIG_FILE. A section named key=value is a preset: callers whose
// arguments hold that pair get its options, with their own values on top.
//
// Only regular files of at most config_parser::MAX_FILE_SIZE are read; any
// other file is skipped with a warning naming it and the reason, as is an
// invalid one. A missing system or per-user file is passed over in silence; a
// missing or unreachable IXO_CONFIG_FILE is warned about, since the user
// named it.
#pragma once

#include "utils/config_parser.hpp"
#include <ixo/device_addr.hpp>
#include <string>
#include <vector>

namespace ixo { namespace prefs {

// The merged configuration; the first call loads the files. Concurrent first
// calls load once; a load that throws is tried again by the next call.
config_parser& get_ixo_config();

// Guided mode is on unless section "Global" sets guided_mode=false or
// guided_mode_suspended=true.
bool is_guided_mode();
void suspend_guided_mode();
void resume_guided_mode();

// Presets selected by "type", "product", "serial" (later keys win), then args.
device_addr_t get_qant_args(const device_addr_t& user_args);
// Presets selected by "use_dpdk", then the caller's args.
device_addr_t get_dpdk_args(const device_addr_t& user_args);
// Presets selected by "dpdk_mac", then the NIC's args.
device_addr_t get_dpdk_nic_args(const device_addr_t& nic_args);

// One preference file the load looked for, in load order.
struct file_record
{
    std::string label; // "system", "user" or "ENV"
    std::string path;
    enum state_t { loaded, not_found, skipped } state;
    // Why a skipped file was skipped: the reader's reason and line.
    std::string reason;
    unsigned long line = 0;
};

// The files of the load so far (empty before it).
std::vector<file_record> looked_at_files();
// One line naming the files read, those skipped (file, line, reason) and
// those not found.
std::string describe_files();
// Whether args select a preset section for key (as get_args would): key
// holds a non-empty value and the section key=value has options.
bool selects_section(const device_addr_t& args, const std::string& key);

// Warns under "PREFS" about each preset section key=V that no dictionary
// of devices selects (none holds key with the value V, exactly), naming the
// values the devices do hold; a section that differs from one of them only in
// letter case is told so. noun names the devices in the text ("NIC").
void warn_unselected_sections(
    const std::vector<device_addr_t>& devices, const std::string& key, const std::string& noun);

namespace _internal {
// For unit tests only: use another system file and forget the loaded
// configuration, so that the next get_ixo_config() loads afresh.
void set_system_config_path(const std::string& path);
void reset();
} // namespace _internal

}} // namespace ixo::prefs
