/*
 * Checks how preference files are found, read, merged and reported. The getters take the caller's
 * arguments, choose sections by their key=value pairs and put the caller's own values on top; the
 * files behind them are the system one, a per-user one and the one named by IXO_CONFIG_FILE, later
 * ones overriding earlier ones. The configuration is loaded on first need and then kept for the
 * whole process, so a test that changes a file or variable after a load has to call reset() before
 * it sees the change. Most tests also compare the captured log, because its records tell which
 * files were read or skipped.
 */
#include "log_capture.hpp"
#include "test_env.hpp"
#include "utils/prefs.hpp"
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ixo { namespace test {

namespace {

using pairs   = std::vector<std::pair<std::string, std::string>>;
using strings = std::vector<std::string>;

// Keeps the order of the dictionary, so comparing the result checks the order of the keys as well
// as their values.
pairs to_pairs(const ixo::device_addr_t& d)
{
    return pairs(d.begin(), d.end());
}

// Counts lines, not occurrences, for tests where other records may appear beside the expected one.
size_t count_containing(const strings& lines, const std::string& part)
{
    return size_t(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A private home, no XDG or IXO_CONFIG_FILE settings, a system file inside the
// temporary directory, and no configuration loaded yet.
class prefs_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _env.set("HOME", _tmp.mkdir("home"));
        _env.unset("XDG_CONFIG_HOME");
        _env.unset("IXO_CONFIG_FILE");
        // Path and environment are in place before the reset, so the first load of the test finds
        // only these.
        ixo::prefs::_internal::set_system_config_path(system_file());
        ixo::prefs::_internal::reset();
    }
    void TearDown() override
    {
        // The configuration outlives the fixture. Without the second reset a later test could
        // still see values loaded from this test's directory.
        ixo::prefs::_internal::set_system_config_path("/etc/ixo/ixo.conf");
        ixo::prefs::_internal::reset();
    }
    std::string system_file() const { return _tmp.str("etc/ixo.conf"); }
    std::string home() const { return _tmp.str("home"); }

    // Members are destroyed in reverse order, so _env goes first, before the directory its
    // variables point into.
    temp_dir _tmp;
    env_guard _env;
};

TEST_F(prefs_test, no_files_gives_the_callers_arguments)
{
    log_capture log(ixo::log::trace);
    const ixo::device_addr_t args("use_dpdk=1,z=1,a=2");
    // Missing files are no error: the arguments come back in their own order and nothing is
    // logged.
    EXPECT_EQ(to_pairs(ixo::prefs::get_dpdk_args(args)), to_pairs(args));
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(prefs_test, precedence_system_user_environment_then_caller)
{
    // Key a is in the system file alone, b goes from 2 to 3 in the user file and then to the
    // caller's 9, and d goes from 1 over 2 to 3 in the environment's file.
    _tmp.write("etc/ixo.conf", "[use_dpdk=1]\na=1\nb=2\nd=1\n");
    _tmp.write("home/.config/ixo.conf", "[use_dpdk=1]\nb=3\nd=2\n");
    const std::string env_file = _tmp.write("env.conf", "[use_dpdk=1]\nd=3\n");
    _env.set("IXO_CONFIG_FILE", env_file);

    log_capture log(ixo::log::trace);
    const auto r = ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1,b=9,c=4"));
    // Keys from the files come first and the caller's new keys after them. b takes the caller's
    // value but keeps the place it had from the files.
    EXPECT_EQ(to_pairs(r), (pairs{{"a", "1"}, {"b", "9"}, {"d", "3"}, {"use_dpdk", "1"}, {"c", "4"}}));
    EXPECT_EQ(log.messages(),
        (strings{"[DEBUG] [PREFS] Loaded system config file " + system_file(),
            "[DEBUG] [PREFS] Loaded user config file " + home() + "/.config/ixo.conf",
            "[DEBUG] [PREFS] Loaded ENV config file " + env_file}));

    // Loaded once: a second call reads and logs nothing.
    log_capture again(ixo::log::trace);
    ixo::prefs::get_ixo_config();
    EXPECT_TRUE(again.messages().empty());
}

TEST_F(prefs_test, section_selection)
{
    // A section is named by a whole key=value pair, and several may apply to one call. k stands in
    // four of them with different values, so the result shows which section had the last word.
    _tmp.write("etc/ixo.conf",
        "[use_dpdk=1]\nfrom_dpdk=1\n"
        "[dpdk_mac=aa:bb:cc:dd:ee:ff]\nlcore=1\n"
        "[type=x]\nk=type\nt=1\n"
        "[product=p]\nk=product\n"
        "[serial=y]\nk=serial\n"
        "[dpdk_ipv4=192.168.10.1]\nk=ip\n");

    struct
    {
        const char* name;
        // Lets one table drive the getters for different kinds of device, which look at different
        // selector keys.
        ixo::device_addr_t (*fn)(const ixo::device_addr_t&);
        const char* args;
        pairs expected;
    } cases[] = {
        {"empty selector value", ixo::prefs::get_dpdk_args, "use_dpdk=,x=1", {{"use_dpdk", ""}, {"x", "1"}}},
        {"MAC text must match exactly", ixo::prefs::get_dpdk_nic_args, "dpdk_mac=AA:BB:CC:DD:EE:FF",
            {{"dpdk_mac", "AA:BB:CC:DD:EE:FF"}}},
        {"MAC section", ixo::prefs::get_dpdk_nic_args, "dpdk_mac=aa:bb:cc:dd:ee:ff",
            {{"lcore", "1"}, {"dpdk_mac", "aa:bb:cc:dd:ee:ff"}}},
        {"serial wins over type", ixo::prefs::get_qant_args, "type=x,serial=y",
            {{"k", "serial"}, {"t", "1"}, {"type", "x"}, {"serial", "y"}}},
        {"caller wins over all presets", ixo::prefs::get_qant_args, "serial=y,k=mine,type=x",
            {{"k", "mine"}, {"t", "1"}, {"serial", "y"}, {"type", "x"}}},
        {"a value with '.' selects nothing", ixo::prefs::get_dpdk_nic_args,
            "dpdk_mac=1,dpdk_ipv4=192.168.10.1", {{"dpdk_mac", "1"}, {"dpdk_ipv4", "192.168.10.1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_pairs(c.fn(ixo::device_addr_t(c.args))), c.expected);
    }
}

TEST_F(prefs_test, load_only_when_a_section_is_selected)
{
    _tmp.write("etc/ixo.conf", "[use_dpdk=1]\na=1\n");
    log_capture log(ixo::log::trace);
    // An empty selector value can match no section, so the files are not even opened. The log
    // stays empty until the next call, which does select one.
    ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=,other=1"));
    EXPECT_TRUE(log.messages().empty());
    ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1"));
    EXPECT_EQ(log.messages(), (strings{"[DEBUG] [PREFS] Loaded system config file " + system_file()}));
}

// HOME is the user's text: quoted escaped, like every path and value.
TEST_F(prefs_test, a_control_byte_in_home_is_quoted_escaped)
{
    _env.set("HOME", _tmp.mkdir("h\x1b[2Jome"));
    _tmp.write("h\x1b[2Jome/.ixo/ixo.conf", "[use_dpdk=1]\nfrom=legacy\n");
    log_capture log(ixo::log::warning);
    EXPECT_EQ(ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1"))["from"], "legacy");
    const auto lines = log.messages();
    // In the log the escape byte has become the four characters \x1b, so the text can be found
    // only in that form.
    EXPECT_EQ(count_containing(lines, "Loaded config from " + _tmp.str("h\\x1b[2Jome") + "/.ixo."), 1u);
    for (const std::string& l : lines)
        EXPECT_EQ(std::string::npos, l.find('\x1b')) << l;
}

TEST_F(prefs_test, per_user_file_xdg_or_legacy)
{
    const std::string xdg     = home() + "/.config";
    const std::string legacy  = home() + "/.ixo";
    const std::string warning = "[WARNING] [PREFS] Loaded config from " + legacy
        + ". This location is considered deprecated, consider moving "
          "your config file to "
        + xdg + " instead.";
    // The blocks below build on one another: the legacy file written in the first stays in place,
    // so the later ones show which file is preferred while both exist.
    const ixo::device_addr_t args("use_dpdk=1");

    {
        SCOPED_TRACE("legacy only: loaded as user, warned");
        _tmp.write("home/.ixo/ixo.conf", "[use_dpdk=1]\nfrom=legacy\n");
        log_capture log(ixo::log::trace);
        EXPECT_EQ(ixo::prefs::get_dpdk_args(args)["from"], "legacy");
        EXPECT_EQ(log.messages(),
            (strings{"[DEBUG] [PREFS] Loaded user config file " + legacy + "/ixo.conf", warning}));
    }
    {
        SCOPED_TRACE("malformed XDG file: failure logged, legacy tried");
        // Needed in this block and the ones after it: without the reset the configuration loaded
        // before would be returned and the new file not read.
        ixo::prefs::_internal::reset();
        // The line "broken" has no '=', which makes the whole file unusable, its valid section
        // header included.
        _tmp.write("home/.config/ixo.conf", "[use_dpdk=1]\nbroken\n");
        log_capture log(ixo::log::trace);
        EXPECT_EQ(ixo::prefs::get_dpdk_args(args)["from"], "legacy");
        const auto lines = log.messages();
        EXPECT_EQ(
            count_containing(lines, "[DEBUG] [PREFS] Failed to load user config file " + xdg + "/ixo.conf"),
            1u);
        EXPECT_EQ(count_containing(lines, warning), 1u);
    }
    {
        SCOPED_TRACE("both: only the XDG file, no warning");
        ixo::prefs::_internal::reset();
        // Replaces the malformed file. The legacy file is still there, and a result of "legacy" or
        // a deprecation warning would show that it had been read.
        _tmp.write("home/.config/ixo.conf", "[use_dpdk=1]\nfrom=xdg\n");
        log_capture log(ixo::log::trace);
        EXPECT_EQ(ixo::prefs::get_dpdk_args(args)["from"], "xdg");
        EXPECT_EQ(log.messages(), (strings{"[DEBUG] [PREFS] Loaded user config file " + xdg + "/ixo.conf"}));
    }
    {
        SCOPED_TRACE("XDG_CONFIG_HOME wins over HOME");
        ixo::prefs::_internal::reset();
        // home/.config/ixo.conf still exists from the block before and would give "xdg" if HOME
        // had a say.
        _env.set("XDG_CONFIG_HOME", _tmp.str("xdg"));
        _tmp.write("xdg/ixo.conf", "[use_dpdk=1]\nfrom=xdg_home\n");
        EXPECT_EQ(ixo::prefs::get_dpdk_args(args)["from"], "xdg_home");
    }
}

TEST_F(prefs_test, no_home_reads_ixo_conf_in_the_working_directory)
{
    // With neither HOME nor XDG_CONFIG_HOME the configuration directory is empty, so the file's
    // path is plain "ixo.conf", relative to the working directory.
    _env.unset("HOME");
    _tmp.write("cwd/ixo.conf", "[use_dpdk=1]\nfrom=cwd\n");
    cwd_guard cwd(_tmp.str("cwd"));
    log_capture log(ixo::log::trace);
    EXPECT_EQ(ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1"))["from"], "cwd");
    EXPECT_EQ(log.messages(), (strings{"[DEBUG] [PREFS] Loaded user config file ixo.conf"}));
}

TEST_F(prefs_test, environment_file_malformed)
{
    const ixo::device_addr_t args("use_dpdk=1");
    // The section header lacks its closing bracket. One bad line costs the whole file, and the
    // call goes on with the caller's arguments.
    const std::string bad = _tmp.write("bad.conf", "[use_dpdk=1\n");
    _env.set("IXO_CONFIG_FILE", bad);
    log_capture log(ixo::log::trace);
    EXPECT_EQ(to_pairs(ixo::prefs::get_dpdk_args(args)), to_pairs(args));
    EXPECT_EQ(log.messages(),
        (strings{"[DEBUG] [PREFS] Failed to load ENV config file " + bad,
            "[WARNING] [PREFS] Skipped ENV config file " + bad
                + ": unmatched '[' at line 1; none of its settings apply"}));
}

// What a user is told when DPDK would start without a preference section:
// every file looked for, read, skipped (with the reader's line and reason)
// or missing, and whether a section is selected at all.
TEST_F(prefs_test, files_described_and_section_selection_known)
{
    _tmp.write("etc/ixo.conf", "[use_dpdk=1]\na=1\n[empty]\n");
    const std::string user = _tmp.write("home/.config/ixo.conf", "[use_dpdk=1]\na=1\n[use_dpdk=1]\nb=2\n");
    // Only the path is made, not the file, so it is listed as not found.
    const std::string env_file = _tmp.str("env.conf");
    _env.set("IXO_CONFIG_FILE", env_file);

    const auto files = ixo::prefs::looked_at_files();
    ASSERT_EQ(files.size(), 4u); // system, XDG user, legacy user, ENV
    EXPECT_EQ(files[0].state, ixo::prefs::file_record::loaded);
    EXPECT_EQ(files[1].state, ixo::prefs::file_record::skipped);
    EXPECT_EQ(files[1].line, 3u);
    EXPECT_EQ(files[1].reason, "duplicate section name");
    EXPECT_EQ(files[2].state, ixo::prefs::file_record::not_found);
    EXPECT_EQ(files[3].path, env_file);
    EXPECT_EQ(ixo::prefs::describe_files(),
        "Preference files read: " + system_file() + " (system); skipped: " + user
            + " (user) line 3: duplicate section name; not found: " + home() + "/.ixo/ixo.conf (user), "
            + env_file + " (ENV)");

    // Selection needs a loaded section of the full name. [empty] in the system file does not
    // answer to use_dpdk=empty, and without a value or without the key there is nothing to look
    // up.
    struct
    {
        const char* args;
        bool selects;
    } cases[] = {
        {"use_dpdk=1", true},
        {"use_dpdk=0", false}, // no such section
        {"use_dpdk=", false},
        {"dpdk_mtu=1500", false},
        {"use_dpdk=empty", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ixo::prefs::selects_section(ixo::device_addr_t(c.args), "use_dpdk"), c.selects) << c.args;
}

TEST_F(prefs_test, unset_environment_variable_is_named)
{
    // Empty groups are written as "none" rather than left out, and the unset variable is named
    // because it has no path to show.
    EXPECT_EQ(ixo::prefs::describe_files(),
        "Preference files read: none; skipped: none; not found: " + system_file() + " (system), " + home()
            + "/.config/ixo.conf (user), " + home() + "/.ixo/ixo.conf (user), IXO_CONFIG_FILE unset");
}

TEST_F(prefs_test, file_system_error_fails_the_load_and_the_next_call_retries)
{
    // A symbolic link to itself: testing a path through it fails with ELOOP,
    // an error other than not-found.
    const std::string loop = _tmp.str("loop");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);

    // On the environment-named file the error is ignored.
    _env.set("IXO_CONFIG_FILE", loop + "/ixo.conf");
    EXPECT_NO_THROW(ixo::prefs::get_ixo_config());
    // That load succeeded in spite of the error and is kept, so it must be dropped before the next
    // part.
    ixo::prefs::_internal::reset();
    _env.unset("IXO_CONFIG_FILE");

    _tmp.write("etc/ixo.conf", "[use_dpdk=1]\na=1\n");
    // The user file's directory now runs through the loop. The system file is valid, but the error
    // still fails the load as a whole.
    _env.set("XDG_CONFIG_HOME", loop);
    EXPECT_THROW(ixo::prefs::get_ixo_config(), boost::filesystem::filesystem_error);

    _env.unset("XDG_CONFIG_HOME");
    log_capture log(ixo::log::trace);
    // No reset comes before this call: a failed load is not kept, so the files are read again. The
    // capture started after the failure, and the one record therefore belongs to this second
    // attempt.
    EXPECT_EQ(ixo::prefs::get_ixo_config().get("use_dpdk=1", "a"), "1");
    EXPECT_EQ(count_containing(log.messages(), "Loaded system config file"), 1u);
}

TEST_F(prefs_test, concurrent_first_calls_load_once)
{
    _tmp.write("etc/ixo.conf", "[use_dpdk=1]\na=1\n");
    log_capture log(ixo::log::trace);
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector does not move, and each thread writes only its
    // own element. The strings are read after the joins, which makes a lock unnecessary.
    std::vector<std::string> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back(
            [&seen, i] { seen[i] = ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1"))["a"]; });
    for (auto& t : threads)
        t.join();
    for (const auto& s : seen)
        EXPECT_EQ(s, "1");
    // One record for eight calls shows that the others waited for the first load or used its
    // result.
    EXPECT_EQ(count_containing(log.messages(), "Loaded system config file"), 1u);
}

TEST_F(prefs_test, guided_mode)
{
    // Without a setting the mode is on. Suspending and resuming take effect at once, with no
    // reload.
    EXPECT_TRUE(ixo::prefs::is_guided_mode());
    ixo::prefs::suspend_guided_mode();
    EXPECT_FALSE(ixo::prefs::is_guided_mode());
    ixo::prefs::resume_guided_mode();
    EXPECT_TRUE(ixo::prefs::is_guided_mode());

    ixo::prefs::_internal::reset();
    _tmp.write("etc/ixo.conf", "[Global]\nguided_mode=false\nguided_mode_suspended=false\n");
    EXPECT_FALSE(ixo::prefs::is_guided_mode());
    // Resuming lifts only a suspension; it does not turn on a mode that the configuration has set
    // to false.
    ixo::prefs::resume_guided_mode();
    EXPECT_FALSE(ixo::prefs::is_guided_mode());

    ixo::prefs::_internal::reset();
    // Neither true nor false: the value is refused with an exception instead of falling back to a
    // default.
    _tmp.write("etc/ixo.conf", "[Global]\nguided_mode=maybe\n");
    EXPECT_THROW(ixo::prefs::is_guided_mode(), ixo::value_error);
}

} // namespace

// What IXO_CONFIG_FILE may name, and what becomes of it: read, or skipped
// with a warning that says why. Nothing but a regular file of at most 1 MiB
// is read, and nothing waits (a FIFO without a writer) or reads without end
// (/dev/zero).
TEST_F(prefs_test, environment_file_inputs)
{
    const std::string good = _tmp.write("good.conf", "[use_dpdk=1]\ndpdk_mtu=1500\n");
    const std::string fifo = _tmp.str("fifo.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = _tmp.mkdir("dir.conf");
    // The settings lines take 13 and 14 bytes, the '#' and the last newline one each. With the
    // 1048576 bytes of filler that makes the 1048605 in the expected message.
    const std::string big = _tmp.write("big.conf",
        "[use_dpdk=1]\ndpdk_mtu=1500\n#" + std::string(ixo::config_parser::MAX_FILE_SIZE, 'p') + "\n");
    // The length is given because a string built from the literal alone would end at the NUL. The
    // 50 bytes are 13 + 14 for the first two lines, 17 up to the NUL, the NUL itself and 5 for "
    // 1024"; the newline is left out.
    const std::string nul =
        _tmp.write("nul.conf", std::string("[use_dpdk=1]\ndpdk_mtu=1500\ndpdk_num_mbufs=10\0 1024\n", 50));
    const std::string loop = _tmp.str("loop.conf");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    // Control characters in the file's name and in a key: the log shows them
    // escaped, the configuration keeps them as they are.
    const std::string control = _tmp.write("ctl\x1b[2J.conf", "[use_dpdk=1]\ndpdk_mtu=1500\nk\x1b[2J=1\n");

    const struct
    {
        const char* name;
        std::string path;
        std::string why; // empty: read
        bool opened;     // whether the reader was tried ("Failed to load" at debug)
        // Left empty when the log shows the path unchanged; the loop then uses path itself.
        std::string shown = "";
    } cases[] = {
        {"regular file", good, "", true},
        {"control characters", control, "", true, _tmp.str() + "/ctl\\x1b[2J.conf"},
        {"FIFO", fifo, "not a regular file (a FIFO)", true},
        {"character device", "/dev/zero", "not a regular file (a character device)", true},
        {"directory", dir, "not a regular file (a directory)", true},
        {"over 1 MiB", big, "larger than the 1 MiB a preference file may hold (1048605 bytes)", true},
        {"NUL byte in a value", nul, "NUL byte in the line at line 3", true},
        {"missing", _tmp.str("missing.conf"), "No such file or directory", false},
        {"symbolic link loop", loop, "Too many levels of symbolic links", false},
    };
    // Each logging statement emits at most 10 records a second: this test
    // logs fewer than that from each, in windows of their own after the wait,
    // and drops the note of what earlier tests had suppressed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Removes the note that the logger may append: in "x (3 similar records suppressed)" the fixed
    // text is found first, then the " (" before it, and the line is cut there, leaving "x".
    const auto lines_of = [](log_capture& log) {
        strings lines = log.messages();
        for (std::string& l : lines) {
            const size_t note = l.find(" similar records suppressed)");
            if (note != std::string::npos)
                l.erase(l.rfind(" (", note));
        }
        return lines;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ixo::prefs::_internal::reset();
        _env.set("IXO_CONFIG_FILE", c.path);
        const std::string shown = c.shown.empty() ? c.path : c.shown;
        log_capture log(ixo::log::trace);

        // Runs in a thread of its own, so a load that hangs shows up as a timeout here instead of
        // stopping the whole test program.
        auto load = std::async(
            std::launch::async, [] { return ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1")); });
        const bool stalled = load.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
        if (stalled) { // a reader waiting for a writer sees the end once one comes and goes
            // Without O_NONBLOCK this open would itself wait for a reader. With it, the call fails
            // at once if none is there.
            const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        }
        // Comes after the release above, because get() waits for the load to end.
        const ixo::device_addr_t args = load.get();
        EXPECT_FALSE(stalled);

        if (c.why.empty()) {
            EXPECT_EQ(args.get("dpdk_mtu", ""), "1500");
            EXPECT_EQ(lines_of(log), (strings{"[DEBUG] [PREFS] Loaded ENV config file " + shown}));
            continue;
        }
        EXPECT_FALSE(args.has_key("dpdk_mtu"));
        EXPECT_FALSE(args.has_key("dpdk_num_mbufs"));
        strings expected{"[WARNING] [PREFS] Skipped ENV config file " + shown + ": " + c.why
            + "; none of its settings apply"};
        // The debug record precedes the warning. For a missing file or a link loop the path
        // already fails before any reading, so only the warning appears.
        if (c.opened)
            expected.insert(expected.begin(), "[DEBUG] [PREFS] Failed to load ENV config file " + shown);
        EXPECT_EQ(lines_of(log), expected);
    }
    // Drops the result of the last case, whose file was skipped, so that the file with the control
    // characters is read anew.
    ixo::prefs::_internal::reset();
    _env.set("IXO_CONFIG_FILE", control);
    EXPECT_EQ(ixo::prefs::get_ixo_config().get("use_dpdk=1", "k\x1b[2J"), "1");
}

// Reading and merging take time linear in the keys: four times the keys take
// about four times as long, where the square would take sixteen. The best of
// three runs stands for each size, so that a busy machine does not decide.
TEST_F(prefs_test, many_keys_load_in_linear_time)
{
    // Three-letter keys with empty values: 200 000 of them fit in 1 MiB.
    const auto file_of = [&](size_t n) {
        static const char letters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::string text            = "[use_dpdk=1]\n";
        for (size_t i = 0; i < n; ++i) {
            // Writes i as a number to base 62, lowest digit first, so no two keys are equal: 4000
            // = 32 + 2 * 62 + 1 * 3844 gives "w21". For the largest i here, 199999, the third
            // digit is 52, within the 62 letters. At 5 bytes a line the larger file has 1000013
            // bytes, below the limit of 1048576.
            text += letters[i % 62];
            text += letters[i / 62 % 62];
            text += letters[i / (62 * 62)];
            text += "=\n";
        }
        return _tmp.write("keys" + std::to_string(n) + ".conf", text);
    };
    const auto best_seconds = [&](size_t n) {
        _env.set("IXO_CONFIG_FILE", file_of(n));
        // Larger than any real run, so the first measurement replaces it.
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            // Without this the second and third run would measure only a lookup in the
            // configuration already loaded.
            ixo::prefs::_internal::reset();
            const auto start = std::chrono::steady_clock::now();
            const size_t got = ixo::prefs::get_dpdk_args(ixo::device_addr_t("use_dpdk=1")).size();
            best             = std::min(
                            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // The n keys of the file plus use_dpdk from the caller. It also shows that the file
            // was read and not skipped, which would make the timing meaningless.
            EXPECT_EQ(got, n + 1);
        }
        return best;
    };
    const double small = best_seconds(50000);
    const double large = best_seconds(200000);
    // The factor 10 lies between the 4 of linear and the 16 of quadratic growth, with room for
    // noise on both sides.
    EXPECT_LT(large, 10 * small) << "50 000 keys: " << small << " s, 200 000 keys: " << large << " s";
}

// A NIC section is chosen by the MAC exactly as the system writes it: one
// that no NIC selects is named with the MACs there are, and one that differs
// only in letter case is told so.
TEST_F(prefs_test, nic_sections_matching_no_nic_are_warned)
{
    // The first MAC section differs from a NIC's address in letter case, the second matches
    // exactly, and the third belongs to no NIC.
    _tmp.write("etc/ixo.conf",
        "[use_dpdk=1]\ndpdk_mtu=1500\n"
        "[dpdk_mac=02:0A:0B:00:00:01]\ndpdk_ipv4=192.168.10.1\n"
        "[dpdk_mac=02:0a:0b:00:00:02]\ndpdk_ipv4=192.168.20.1\n"
        "[dpdk_mac=aa:bb:cc:dd:ee:ff]\ndpdk_lcore=1\n");
    // The empty entry stands for a NIC without a dpdk_mac value; it adds nothing to the list in
    // the message.
    const std::vector<ixo::device_addr_t> nics = {ixo::device_addr_t("dpdk_mac=02:0a:0b:00:00:01"),
        ixo::device_addr_t(), ixo::device_addr_t("dpdk_mac=02:0a:0b:00:00:02")};
    log_capture log(ixo::log::trace);
    ixo::prefs::warn_unselected_sections(nics, "dpdk_mac", "NIC");
    const std::string macs = "; the NICs' dpdk_mac values: 02:0a:0b:00:00:01, 02:0a:0b:00:00:02";
    // The call loads the configuration itself, hence the debug record. [use_dpdk=1] is not
    // reported because its key is not dpdk_mac, and only the section that differs in case gets the
    // hint with the spelling that would match.
    EXPECT_EQ(log.messages(),
        (strings{"[DEBUG] [PREFS] Loaded system config file " + system_file(),
            "[WARNING] [PREFS] Preference section [dpdk_mac=02:0A:0B:00:00:01] matches no NIC" + macs
                + "; section names must match exactly: [dpdk_mac=02:0a:0b:00:00:01] would",
            "[WARNING] [PREFS] Preference section [dpdk_mac=aa:bb:cc:dd:ee:ff] matches no NIC" + macs}));
}

}} // namespace ixo::test
