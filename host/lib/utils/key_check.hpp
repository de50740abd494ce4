// Settings the program does not know: a warning naming the nearest known
// key, so that a typo such as dpdk_mut=1500 or use_dpkd=1 does not pass in
// silence.
#pragma once

#include <ixo/device_addr.hpp>
#include <set>
#include <string>
#include <vector>

namespace ixo { namespace prefs {

// The known key closest to key in edit distance (insertions, deletions,
// substitutions and swaps of neighbours), if it is close enough to be a
// typo: at most a third of the key's length, and at least 2 edits allowed.
// Empty when none is.
std::string nearest_key(const std::string& key, const std::vector<std::string>& known);

// Logs one warning under "PREFS" for each key of args that is not known:
// "Unknown setting <key>=<value> is ignored", with "; did you mean <key>?"
// when a known key is near. Keys beginning with prefix are all checked;
// other keys belong to other parts of a program and are warned about only
// when they are a typo of a known key or of "use_dpdk", the key that selects
// the DPDK preference section. A device group's suffix ("dpdk_mac[1]") is
// not part of the key. Keys already in warned are passed over; warned
// receives the new ones. Keys and values are quoted with control characters
// escaped.
void warn_unknown_keys(const device_addr_t& args,
    const std::vector<std::string>& known,
    const std::string& prefix,
    std::set<std::string>& warned);

}} // namespace ixo::prefs
