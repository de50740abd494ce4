// Preference files merged into one process-wide configuration, and the
// preset argument sets they hold.
//
// Files, later ones winning key by key: /etc/ixo/ixo.conf, then
// $XDG_CONFIG_HOME/ixo.conf (or ~/.config/ixo.conf; ~/.ixo/ixo.conf, which is
// deprecated, only when that one is not loaded), then the file named by
// IXO_CONFIG_FILE. A section named key=value is a preset: callers whose
// arguments hold that pair get its options, with their own values on top.
#pragma once

#include "utils/config_parser.hpp"
#include <ixo/device_addr.hpp>
#include <string>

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

namespace _internal {
// For unit tests only: use another system file and forget the loaded
// configuration, so that the next get_ixo_config() loads afresh.
void set_system_config_path(const std::string& path);
void reset();
} // namespace _internal

}} // namespace ixo::prefs
