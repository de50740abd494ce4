/*
 * Checks how directories and files are located from environment variables, from the position of
 * the running program and from what exists on disk. The fixture first unsets the variables
 * concerned, so each test starts from the defaults and sets what it needs, often adding variables
 * in rising order of precedence. The image tests build on the same fixture and create directories
 * step by step to show which candidate wins. Whether a variable set to an empty string counts as
 * set differs from one to another, and the tests pin that down for each case they try.
 */
#include "log_capture.hpp"
#include "test_env.hpp"
#include "utils/paths.hpp"
#include <ixo/build_info.hpp>
#include <gtest/gtest.h>
#include <climits>
#include <unistd.h>

namespace ixo { namespace test { namespace {

namespace fs  = boost::filesystem;
using strings = std::vector<std::string>;

// Every variable these functions read, unset; the test then sets what it needs.
class paths_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "IXO_TEMP_PATH", "TMP", "TEMP",
                 "IXO_CONFIG_DIR", "APPDATA", "IXO_PKG_PATH", "IXO_PKG_DATA_PATH", "IXO_CAL_DATA_PATH",
                 "IXO_MODULE_PATH", "IXO_MODULE_D_PATH", "IXO_IMAGES_DIR"})
            _env.unset(v);
    }
    env_guard _env;
    temp_dir _tmp;
};

TEST_F(paths_test, xdg_and_legacy_homes)
{
    // In the first case the empty XDG_CONFIG_HOME counts as unset, so the path under HOME is used.
    // A relative XDG value is returned unchanged, and without a usable HOME the result is an empty
    // path. The legacy directory depends on HOME alone.
    struct
    {
        const char* home;       // nullptr: unset
        const char* xdg_data;   // nullptr: unset
        const char* xdg_config; // nullptr: unset
        const char *data, *config, *legacy;
    } cases[] = {
        {"/home/u", nullptr, "", "/home/u/.local/share", "/home/u/.config", "/home/u/.ixo"},
        {"/home/u", "/d", "/c", "/d", "/c", "/home/u/.ixo"},
        {"", "rel/d", nullptr, "rel/d", "", ""},
        {nullptr, nullptr, nullptr, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "<unset>"));
        // Keeps unset (nullptr) apart from set but empty (""). Each case passes its three
        // variables through here, so nothing is left over from the case before.
        auto apply = [this](const char* name, const char* v) {
            if (v)
                _env.set(name, v);
            else
                _env.unset(name);
        };
        apply("HOME", c.home);
        apply("XDG_DATA_HOME", c.xdg_data);
        apply("XDG_CONFIG_HOME", c.xdg_config);
        EXPECT_EQ(ixo::get_xdg_data_home().string(), c.data);
        EXPECT_EQ(ixo::get_xdg_config_home().string(), c.config);
        EXPECT_EQ(ixo::get_legacy_config_home().string(), c.legacy);
    }
}

TEST_F(paths_test, tmp_path)
{
    // With nothing set the fallback is /tmp. Each variable set below outranks those before it, so
    // none has to be unset in between.
    EXPECT_EQ(ixo::get_tmp_path(), "/tmp");
    _env.set("TEMP", "/e");
    EXPECT_EQ(ixo::get_tmp_path(), "/e");
    _env.set("TMP", "/t");
    EXPECT_EQ(ixo::get_tmp_path(), "/t");
    _env.set("IXO_TEMP_PATH", ""); // set, even empty, wins
    EXPECT_EQ(ixo::get_tmp_path(), "");
}

TEST_F(paths_test, appdata_path)
{
    log_capture log(ixo::log::trace);
    _env.set("TMP", "/t");
    EXPECT_EQ(ixo::get_appdata_path(), "/t");
    _env.set("HOME", "/home/u");
    // Empty, this variable is passed over in favour of HOME and causes no deprecation warning,
    // which the check for an empty log confirms.
    _env.set("IXO_CONFIG_DIR", "");
    EXPECT_EQ(ixo::get_appdata_path(), "/home/u");
    _env.set("APPDATA", "/a");
    EXPECT_EQ(ixo::get_appdata_path(), "/a");
    EXPECT_TRUE(log.messages().empty());

    // With a value it outranks APPDATA, still set to /a, and logs the warning once.
    _env.set("IXO_CONFIG_DIR", "/x");
    EXPECT_EQ(ixo::get_appdata_path(), "/x");
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        "[WARNING] [IXO] The environment variable IXO_CONFIG_DIR is deprecated. Refer to "
        "https://ixo.example/manual/calibration for how to store calibration data.");
}

TEST_F(paths_test, path_expandvars)
{
    _env.set("HOME", "/home/u");
    _env.set("IXO_TEST_DIR", "/opt/ixo");
    // A file that the touch commands below would create if they were run.
    const std::string marker                          = _tmp.str("ran");
    // Expansion follows shell words: quotes are removed, and of several words the first is taken.
    // Where it yields no word or the syntax is refused, the input comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"$HOME/x", "/home/u/x"},
        {"${IXO_TEST_DIR}/etc/ixo.conf", "/opt/ixo/etc/ixo.conf"},
        {"~/x", "/home/u/x"},
        {"'a b'/c", "a b/c"},
        {"first second", "first"},
        {"/etc/ixo/ixo.conf", "/etc/ixo/ixo.conf"},
        {"$IXO_UNSET_VARIABLE_FOR_TEST", "$IXO_UNSET_VARIABLE_FOR_TEST"}, // no word
        {"a|b", "a|b"},                                                   // refused syntax
        {"$(touch " + marker + ")", "$(touch " + marker + ")"},
        {"`touch " + marker + "`/x", "`touch " + marker + "`/x"},
        {"/p/$(touch " + marker + ")", "/p/$(touch " + marker + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(ixo::path_expandvars(c.first), c.second);
    }
    // The unchanged text alone does not prove this, since a command could have run before the
    // result was thrown away.
    EXPECT_FALSE(fs::exists(marker)) << "a command substitution was run";
}

TEST_F(paths_test, package_paths)
{
    char exe[PATH_MAX];
    // readlink does not terminate its result, so one byte is kept free for the '\0' added below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n]             = '\0';
    // The other locations derive from the program's directory: for a program /b/tests/t, the
    // library path is /b/tests, the package path /b and the utility u /b/tests/ixo/utils/u.
    const fs::path lib = fs::path(exe).parent_path();
    EXPECT_EQ(ixo::get_lib_path(), lib.string());
    EXPECT_EQ(ixo::get_pkg_path(), lib.parent_path().string());
    EXPECT_EQ(ixo::get_pkg_data_path(), (lib.parent_path() / ixo::build_info::pkg_data_dir()).string());
    EXPECT_EQ(ixo::find_utility("u"), (lib / "ixo/utils/u").string());
    EXPECT_EQ(ixo::get_module_paths(),
        (std::vector<fs::path>{
            lib / "ixo/modules", lib.parent_path() / ixo::build_info::pkg_data_dir() / "modules"}));

    // Set but empty, this one does count: the package path becomes empty and what is built on it
    // turns relative, as in bin/x.
    _env.set("IXO_PKG_PATH", "");
    EXPECT_EQ(ixo::get_pkg_path(), "");
    EXPECT_EQ(ixo::find_ixo_command("x"), "bin/x");
    EXPECT_EQ(ixo::get_pkg_data_path(), ixo::build_info::pkg_data_dir());
    _env.set("IXO_PKG_DATA_PATH", "/data");
    EXPECT_EQ(ixo::get_pkg_data_path(), "/data");
    EXPECT_EQ(ixo::get_module_d_paths().back(), fs::path("/data/modules.d"));

    _env.set("HOME", "/home/u");
    EXPECT_EQ(ixo::get_cal_data_path(), "/home/u/.local/share/ixo/cal");
    // Unlike IXO_PKG_PATH, an empty value here is ignored and the path under HOME stays.
    _env.set("IXO_CAL_DATA_PATH", "");
    EXPECT_EQ(ixo::get_cal_data_path(), "/home/u/.local/share/ixo/cal");
    _env.set("IXO_CAL_DATA_PATH", "/cal");
    EXPECT_EQ(ixo::get_cal_data_path(), "/cal");

    const std::string util = ixo::find_utility("ixo_images_downloader");
    EXPECT_EQ(
        ixo::print_utility_error("ixo_images_downloader", "a b"), "Please run:\n\n \"" + util + " a b\"");
    // Without arguments no space is left before the closing quote.
    EXPECT_EQ(ixo::print_utility_error("ixo_images_downloader", ""), "Please run:\n\n \"" + util + "\"");
}

TEST_F(paths_test, env_path_lists)
{
    // The relative entry "b" is resolved against the working directory, so the test needs one it
    // knows.
    cwd_guard cwd(_tmp.str());
    _env.set("IXO_MODULE_PATH", ":/a::b:");
    const auto paths = ixo::get_module_paths();
    // ":/a::b:" holds two real entries, /a and b; the empty ones are dropped. The two default
    // directories follow, which makes four.
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], fs::path("/a"));
    EXPECT_EQ(paths[1], _tmp.path() / "b");
    // An empty list adds no entry and leaves the two default ones.
    _env.set("IXO_MODULE_D_PATH", "");
    EXPECT_EQ(ixo::get_module_d_paths().size(), 2u);
}

class images_test : public paths_test
{
protected:
    void SetUp() override
    {
        // Has to come first: it unsets HOME and IXO_PKG_DATA_PATH, which are then given their
        // values here.
        paths_test::SetUp();
        _env.set("HOME", _tmp.mkdir("home"));
        // Only the path is set. The directory does not exist until a test creates it, so at first
        // no package images are found.
        _env.set("IXO_PKG_DATA_PATH", _tmp.str("pkg"));
        if (fs::exists(fs::path(ixo::build_info::install_prefix()) / "share/ixo/images"))
            GTEST_SKIP() << "an installed images directory would be found";
    }
};

TEST_F(images_test, lookup_order)
{
    // The search text mixes both separators, blanks and an empty entry on purpose. Its first real
    // entry, ~/img, does not exist yet, so the second one wins until home/img is created.
    const std::string search = " ~/img ; , " + _tmp.str("opt/img");
    _tmp.mkdir("opt/img");
    EXPECT_EQ(ixo::get_images_dir(search), _tmp.str("opt/img"));
    _tmp.mkdir("home/img");
    EXPECT_EQ(ixo::get_images_dir(search), _tmp.str("home") + "/img");
    _tmp.mkdir("pkg/images");
    // An empty search text leaves the package's images directory, although home/img and opt/img
    // exist by now.
    EXPECT_EQ(ixo::get_images_dir(""), _tmp.str("pkg/images"));

    // IXO_IMAGES_DIR first: the first of its entries that is a directory.
    _tmp.write("file_not_dir", "");
    _tmp.mkdir("y");
    _env.set("IXO_IMAGES_DIR", _tmp.str("x") + ":" + _tmp.str("file_not_dir") + ":" + _tmp.str("y"));
    EXPECT_EQ(ixo::get_images_dir(search), _tmp.str("y"));
}

TEST_F(images_test, find_image_path)
{
    const std::string util = ixo::find_utility("ixo_images_downloader");
    try {
        // No images directory exists at this point, which gives a different message from the one
        // for a directory that lacks the file.
        ixo::find_image_path("fpga.bin", "");
        FAIL() << "no exception";
    } catch (const ixo::io_error& e) {
        EXPECT_EQ(std::string(e.what()),
            "Could not find path for image: fpga.bin\n\n"
            "Using images directory: <no images directory located>\n\n"
            "Set the environment variable 'IXO_IMAGES_DIR' appropriately or follow the below "
            "instructions to download the images package.\n\n"
            "Please run:\n\n \""
                + util + "\"");
    }

    const std::string dir = _tmp.mkdir("images");
    _env.set("IXO_IMAGES_DIR", dir);
    // The empty name is tried because joined to the directory it would name the directory itself,
    // which exists; it must still be reported as not found.
    for (const char* name : {"fpga.bin", ""}) {
        SCOPED_TRACE(name);
        try {
            ixo::find_image_path(name, "");
            // ADD_FAILURE lets the loop go on to the second name, where FAIL would end the test.
            ADD_FAILURE() << "no exception";
        } catch (const ixo::io_error& e) {
            EXPECT_EQ(std::string(e.what()),
                "Could not find the image '" + std::string(name) + "' in the image directory " + dir
                    + "\nFor more information regarding image paths, please refer to the "
                      "IXO manual.");
        }
    }

    _tmp.write("images/fpga.bin", "x");
    EXPECT_EQ(ixo::find_image_path("fpga.bin", ""), dir + "/fpga.bin");

    // An existing name is taken as it is, made absolute, without any lookup.
    _tmp.write("work/local.bin", "x");
    cwd_guard cwd(_tmp.str("work"));
    EXPECT_EQ(ixo::find_image_path("local.bin", ""), _tmp.str("work/local.bin"));
}

}}} // namespace ixo::test
