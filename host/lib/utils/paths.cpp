#include "utils/paths.hpp"
#include <ixo/build_info.hpp>
#include <ixo/exception.hpp>
#include <ixo/log.hpp>
#include <boost/algorithm/string.hpp>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstdlib>

namespace fs = boost::filesystem;

namespace ixo {

namespace {

// Where the manual explains how to store calibration data; named in the
// IXO_CONFIG_DIR deprecation warning so users know where to move their files.
constexpr const char* CAL_DATA_MANUAL_URL = "https://ixo.example/manual/calibration";

// The variable's value when it is set (even empty), else def.
std::string get_env_var(const std::string& name, const std::string& def = "")
{
    // The text belongs to the environment and a later change to it may invalidate the pointer,
    // hence the copy. Callers for which an empty variable counts as unset test for that
    // themselves.
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::string(v) : def;
}

// The ':'-separated entries of a variable, empty ones dropped, made absolute.
std::vector<fs::path> get_env_paths(const std::string& name)
{
    static const std::string env_path_sep = ":";
    std::vector<fs::path> out;
    const std::string value = get_env_var(name);
    if (value.empty())
        return out;
    std::vector<std::string> pieces;
    boost::split(pieces, value, boost::is_any_of(env_path_sep));
    // With working directory /w, "/a::b" gives /a and /w/b; the order of the entries is kept, as
    // it is the search order.
    for (const std::string& piece : pieces)
        if (!piece.empty())
            out.push_back(fs::system_complete(fs::path(piece)));
    return out;
}

// A missing path has a status of its own, so it gives false instead of an exception. Symbolic
// links are followed.
bool is_existing_dir(const fs::path& p)
{
    return fs::is_directory(fs::status(p));
}

} // namespace

// An empty XDG_DATA_HOME counts as unset. The result is an empty path when HOME gives nothing
// either.
fs::path get_xdg_data_home()
{
    const std::string xdg = get_env_var("XDG_DATA_HOME");
    if (!xdg.empty())
        return fs::path(xdg);
    const std::string home = get_env_var("HOME");
    if (!home.empty())
        return fs::path(home) / ".local" / "share";
    return fs::path();
}

fs::path get_xdg_config_home()
{
    const std::string xdg = get_env_var("XDG_CONFIG_HOME");
    if (!xdg.empty())
        return fs::path(xdg);
    const std::string home = get_env_var("HOME");
    if (!home.empty())
        return fs::path(home) / ".config";
    return fs::path();
}

fs::path get_legacy_config_home()
{
    const std::string home = get_env_var("HOME");
    if (!home.empty())
        return fs::path(home) / ".ixo";
    return fs::path();
}

// The first variable that is set wins, even with an empty value, since only a null pointer moves
// the search on.
std::string get_tmp_path()
{
    for (const char* name : {"IXO_TEMP_PATH", "TMP", "TEMP"}) {
        const char* v = std::getenv(name);
        if (v != nullptr)
            return v;
    }
    return "/tmp";
}

// Unlike in get_tmp_path(), a variable that is set but empty is passed over here, down to the
// temporary directory as the last resort.
std::string get_appdata_path()
{
    const std::string config_dir = get_env_var("IXO_CONFIG_DIR");
    if (!config_dir.empty()) {
        IXO_LOG_WARNING("IXO",
            "The environment variable IXO_CONFIG_DIR is deprecated. Refer to "
                << CAL_DATA_MANUAL_URL << " for how to store calibration data.");
        return config_dir;
    }
    const std::string appdata = get_env_var("APPDATA");
    if (!appdata.empty())
        return appdata;
    const std::string home = get_env_var("HOME");
    if (!home.empty())
        return home;
    return get_tmp_path();
}

std::string get_lib_path()
{
    // Names the module that contains this very line: the shared library, or the executable when
    // the code is linked into it.
    fs::path here = boost::dll::this_line_location();
    // For code in the executable itself the loader reports the name the
    // program was started by (argv[0]: "./prog", or a bare name found
    // through PATH), which says nothing once the working directory differs.
    // The kernel's record of the executable is exact.
    if (here.is_relative() && here.filename() == boost::dll::program_location().filename())
        here = boost::dll::program_location();
    // Normalised on the text alone, before the file name is cut off: /opt/ixo/bin/../lib/x.so
    // gives /opt/ixo/lib. Symbolic links stay unresolved.
    return here.lexically_normal().parent_path().string();
}

std::string get_pkg_path()
{
    // The default comes first so that a failing location lookup is reported
    // even with the override set.
    const std::string def = fs::path(get_lib_path()).parent_path().lexically_normal().string();
    return get_env_var("IXO_PKG_PATH", def);
}

std::string get_pkg_data_path()
{
    // Built on get_pkg_path(), so it follows IXO_PKG_PATH. It is computed even when
    // IXO_PKG_DATA_PATH is set, so a failing location lookup surfaces here too.
    const std::string def = (fs::path(get_pkg_path()) / build_info::pkg_data_dir()).string();
    return get_env_var("IXO_PKG_DATA_PATH", def);
}

std::string get_cal_data_path()
{
    const std::string cal = get_env_var("IXO_CAL_DATA_PATH");
    if (!cal.empty())
        return cal;
    // With only HOME=/home/u set, this is /home/u/.local/share/ixo/cal.
    return (get_xdg_data_home() / "ixo" / "cal").string();
}

// Follows IXO_PKG_PATH, whereas find_utility() starts from the library's directory and is not
// moved by that variable.
std::string find_ixo_command(const std::string& name)
{
    return (fs::path(get_pkg_path()) / "bin" / name).string();
}

std::string find_utility(const std::string& name)
{
    return (fs::path(get_lib_path()) / "ixo" / "utils" / name).string();
}

std::string print_utility_error(const std::string& name, const std::string& args)
{
    // The quotes enclose the command and its arguments together, so the closing one is added only
    // after args.
    std::string out = "Please run:\n\n \"" + find_utility(name);
    if (!args.empty())
        out += " " + args;
    out += "\"";
    return out;
}

std::vector<fs::path> get_module_paths()
{
    // Entries from the environment come first and so precede the installed directories. Missing
    // directories and duplicates stay in the list.
    std::vector<fs::path> out = get_env_paths("IXO_MODULE_PATH");
    out.push_back(fs::path(get_lib_path()) / "ixo" / "modules");
    out.push_back(fs::path(get_pkg_data_path()) / "modules");
    return out;
}

std::vector<fs::path> get_module_d_paths()
{
    std::vector<fs::path> out = get_env_paths("IXO_MODULE_D_PATH");
    out.push_back(fs::path(get_lib_path()) / "ixo" / "modules.d");
    out.push_back(fs::path(get_pkg_data_path()) / "modules.d");
    return out;
}

// Returns the first directory that exists, trying IXO_IMAGES_DIR, then search_paths, the package
// data and the install prefix; empty when there is none.
std::string get_images_dir(const std::string& search_paths)
{
    for (const fs::path& p : get_env_paths("IXO_IMAGES_DIR"))
        if (is_existing_dir(p))
            return p.string();

    if (!search_paths.empty()) {
        std::vector<std::string> pieces;
        boost::split(pieces, search_paths, boost::is_any_of(",;"));
        // Taken by value because each piece is trimmed and expanded in place. A relative piece is
        // returned relative, unlike an entry of IXO_IMAGES_DIR.
        for (std::string piece : pieces) {
            boost::trim(piece);
            if (piece.empty())
                continue;
            // No shell has expanded the text, so it is done here: "~/img" with HOME=/home/u
            // becomes /home/u/img.
            if (piece[0] == '~')
                piece = get_env_var("HOME") + piece.substr(1);
            if (is_existing_dir(piece))
                return piece;
        }
    }

    const fs::path pkg_images = fs::path(get_pkg_data_path()) / "images";
    if (is_existing_dir(pkg_images))
        return pkg_images.string();

    // The prefix fixed at build time comes last, after the places derived from where the library
    // was actually loaded.
    const fs::path installed = fs::path(build_info::install_prefix()) / "share" / "ixo" / "images";
    if (is_existing_dir(installed))
        return installed.string();

    return "";
}

std::string find_image_path(const std::string& image_name, const std::string& search_paths)
{
    if (!image_name.empty() && fs::exists(fs::status(image_name)))
        return fs::system_complete(image_name).string();

    const std::string images_dir = get_images_dir(search_paths);
    if (images_dir.empty()) {
        throw ixo::io_error("Could not find path for image: " + image_name + "\n\n"
            + "Using images directory: " + "<no images directory located>" + "\n\n"
            + "Set the environment variable 'IXO_IMAGES_DIR' appropriately or"
            + " follow the below instructions to download the images package." + "\n\n"
            + print_utility_error("ixo_images_downloader"));
    }
    const fs::path image = fs::path(images_dir) / image_name;
    // An empty name would name the directory itself, which is no image.
    if (image_name.empty() || !fs::exists(fs::status(image))) {
        throw ixo::io_error("Could not find the image '" + image_name + "' in the image directory "
            + images_dir
            + "\nFor more information regarding image paths, please refer "
              "to the IXO manual.");
    }
    return image.string();
}

} // namespace ixo
