// Values fixed when the base library was built.
#pragma once

#include <string>

namespace ixo { namespace build_info {

// Package data directory relative to the package root (for example "share/ixo").
const std::string pkg_data_dir();
// Installation prefix (CMAKE_INSTALL_PREFIX).
const std::string install_prefix();

}} // namespace ixo::build_info
