// Standard directories and the installation's package, module and image paths.
#pragma once

#include "utils/pathslib.hpp"
#include <ixo/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

namespace ixo {

// XDG_DATA_HOME, else HOME/.local/share, else the empty path.
boost::filesystem::path get_xdg_data_home();
// XDG_CONFIG_HOME, else HOME/.config, else the empty path.
boost::filesystem::path get_xdg_config_home();
// HOME/.ixo (per-user files of earlier releases), else the empty path.
boost::filesystem::path get_legacy_config_home();

// The first of IXO_TEMP_PATH, TMP, TEMP that is set (even empty), else "/tmp".
std::string get_tmp_path();
// IXO_CONFIG_DIR (deprecated, warns), APPDATA, HOME, else get_tmp_path().
std::string get_appdata_path();

// Directory of the executable or shared library holding this code.
std::string get_lib_path();
// IXO_PKG_PATH if set, else the parent of get_lib_path().
std::string get_pkg_path();
// IXO_PKG_DATA_PATH if set, else get_pkg_path() / the package data directory.
std::string get_pkg_data_path();
// IXO_CAL_DATA_PATH if non-empty, else get_xdg_data_home() / "ixo" / "cal".
std::string get_cal_data_path();

// get_pkg_path() / "bin" / name (not tested for existence).
std::string find_ixo_command(const std::string& name);
// get_lib_path() / "ixo" / "utils" / name (not tested for existence).
std::string find_utility(const std::string& name);
// "Please run:\n\n \"<utility> <args>\"" telling the user how to run a utility.
std::string print_utility_error(const std::string& name, const std::string& args = "");

// IXO_MODULE_PATH entries, then get_lib_path()/ixo/modules, then
// get_pkg_data_path()/modules.
std::vector<boost::filesystem::path> get_module_paths();
// IXO_MODULE_D_PATH entries, then get_lib_path()/ixo/modules.d, then
// get_pkg_data_path()/modules.d.
std::vector<boost::filesystem::path> get_module_d_paths();

// The first existing images directory: IXO_IMAGES_DIR entries, the entries of
// search_paths (separated by ',' or ';', a leading '~' meaning HOME), the
// package's images directory, the installation's; "" when none exists.
std::string get_images_dir(const std::string& search_paths);
// Path of an image: the name itself when it exists (made absolute), else the
// images directory / name. Raises ixo::io_error when it cannot be found.
std::string find_image_path(const std::string& image_name, const std::string& search_paths = "");

} // namespace ixo
