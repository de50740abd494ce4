/*
 * Runs the preference file parser on small files that each test writes to a temporary folder, and
 * checks both what it reads and how it refuses bad input. The path that temp_dir::write returns
 * goes either to the constructor, which starts from that file, or to read_file, which lays a
 * further file over the present content. Two tables cover the reader's syntax and its error
 * reports. The remaining tests cover lookups and changes in memory, dots in names, and merges,
 * including that a failed one leaves the parser as it was.
 */
#include "log_capture.hpp"
#include "test_env.hpp"
#include "utils/config_parser.hpp"
#include <gtest/gtest.h>

namespace ixo { namespace test { namespace {

using strings = std::vector<std::string>;

TEST(config_parser, empty_and_missing_paths)
{
    // An empty path means no file and gives an empty parser, whereas a path to a missing file
    // throws. Asking for the options of an unknown section gives an empty list and no error.
    ixo::config_parser empty("");
    EXPECT_TRUE(empty.sections().empty());
    EXPECT_TRUE(empty.options("any").empty());

    temp_dir tmp;
    const std::string missing = tmp.str("no/such.conf");
    try {
        ixo::config_parser p(missing);
        FAIL() << "no exception";
    } catch (const ixo::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to parse file " + missing);
    }
    // A directory cannot be read as a file either.
    EXPECT_THROW(ixo::config_parser p(tmp.str()), ixo::runtime_error);
}

// The reader's reason and line travel with the error, for the user.
TEST(config_parser, parse_error_names_reason_and_line)
{
    temp_dir tmp;
    // Exactly MAX_FILE_SIZE bytes: 9 before the padding, MAX_FILE_SIZE - 10 of padding and the
    // final newline. The comment line takes up the space, so the file stays valid; the last row
    // adds one byte to go over the limit.
    const std::string at_limit =
        "[a]\nx=1\n#" + std::string(ixo::config_parser::MAX_FILE_SIZE - 10, 'p') + "\n";
    const struct
    {
        // A std::string and not a C string, so that the rows with an explicit length can carry
        // text beyond a NUL byte.
        std::string text;
        // Counted from 1, and for a duplicate it is the line of the second occurrence. 0 stands
        // for an error of the file as a whole, such as its size.
        unsigned long line;
        const char* reason; // empty: the file is read
    } cases[] = {
        {"[a]\nx=1\n\nnot an option\n", 4, "'=' character not found in line"},
        {"[a]\nx=1\n[a]\ny=2\n", 3, "duplicate section name"},
        {"[a]\nx=1\nx=2\n", 3, "duplicate key name"},
        {"[a\n", 1, "unmatched '['"},
        // A C-string reading of the value would take it as 10.
        {std::string("[a]\nx=1\ndpdk_num_mbufs=10\0 1024\n", 31), 3, "NUL byte in the line"},
        {std::string("[a]\nx\0=1\n", 10), 2, "NUL byte in the line"},
        {at_limit, 0, ""},
        {at_limit + "y", 0, "larger than the 1 MiB a preference file may hold (1048577 bytes)"},
    };
    for (const auto& c : cases) {
        // Shortened because two of the texts are about 1 MiB long.
        SCOPED_TRACE(c.text.substr(0, 40));
        const std::string path = tmp.write("bad.conf", c.text);
        if (*c.reason == '\0') {
            EXPECT_EQ(ixo::config_parser(path).get("a", "x"), "1");
            continue;
        }
        try {
            ixo::config_parser p(path);
            ADD_FAILURE() << "no error";
        } catch (const ixo::config_parse_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to parse file " + path);
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
    try {
        ixo::config_parser p(tmp.str("missing.conf"));
        ADD_FAILURE() << "no error";
    } catch (const ixo::config_parse_error& e) {
        EXPECT_EQ(e.line(), 0u);
        EXPECT_EQ(e.reason(), "cannot open file (No such file or directory)");
    }
}

struct reader_case
{
    const char* name;
    const char* text;
    // When false, the row only expects an exception and its lists stay empty.
    bool valid;
    strings sections;
    // May also name a section that is not in sections: a dropped one has to give an empty key
    // list.
    std::vector<std::pair<std::string, strings>> options; // section -> keys
    std::vector<std::tuple<std::string, std::string, std::string>> values;
};

TEST(config_parser, reader_rules)
{
    // Two results are easy to miss: an option ahead of the first header shows up as a section
    // without options, and text after the closing bracket is ignored.
    const reader_case cases[] = {
        {"only comments and blanks", "; one\n# two\n\n   \n", true, {}, {}, {}},
        {"empty section dropped, value with '='", "[a]\n[b]\nx = 1 = 2\n", true, {"b"},
            {{"a", {}}, {"b", {"x"}}}, {{"b", "x", "1 = 2"}}},
        {"no trailing comments", "[s]\nkey = value ; note\nh=#x\n", true, {"s"}, {{"s", {"key", "h"}}},
            {{"s", "key", "value ; note"}, {"s", "h", "#x"}}},
        {"blanks trimmed, inner ones kept", "  [ use dpdk ]  tail\n  k  =  v v  \n", true, {"use dpdk"},
            {{"use dpdk", {"k"}}}, {{"use dpdk", "k", "v v"}}},
        {"empty value", "[s]\nk=\n", true, {"s"}, {{"s", {"k"}}}, {{"s", "k", ""}}},
        {"options before any section", "top=1\n[a]\nx=2\n", true, {"top", "a"}, {{"top", {}}, {"a", {"x"}}},
            {{"a", "x", "2"}}},
        {"order of the file kept", "[z]\nb=1\na=2\n[y]\nc=3\n", true, {"z", "y"},
            {{"z", {"b", "a"}}, {"y", {"c"}}}, {}},
        {"duplicate section", "[a]\nx=1\n[a]\ny=2\n", false, {}, {}, {}},
        {"duplicate key", "[a]\nx=1\nx=2\n", false, {}, {}, {}},
        {"unclosed header", "[a\nx=1\n", false, {}, {}, {}},
        {"line without '='", "[a]\nx\n", false, {}, {}, {}},
        {"empty key", "[a]\n=1\n", false, {}, {}, {}},
    };
    temp_dir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.write("case.conf", c.text);
        if (!c.valid) {
            EXPECT_THROW(ixo::config_parser p(path), ixo::runtime_error);
            continue;
        }
        ixo::config_parser p(path);
        // Compared as vectors, so the order of the file counts as well as the names.
        EXPECT_EQ(p.sections(), c.sections);
        for (const auto& o : c.options)
            EXPECT_EQ(p.options(o.first), o.second) << o.first;
        for (const auto& v : c.values)
            EXPECT_EQ(p.get(std::get<0>(v), std::get<1>(v)), std::get<2>(v));
    }
}

TEST(config_parser, get_and_set)
{
    temp_dir tmp;
    ixo::config_parser p(tmp.write("a.conf", "[a]\nx=1\n"));
    try {
        p.get("a", "q");
        FAIL() << "no exception";
    } catch (const ixo::key_error& e) {
        EXPECT_EQ(std::string(e.what()), "[config_parser] Key q not found in section a");
    }
    // An unknown section gives the same exception type as an unknown key; the form with a default,
    // below, does not throw.
    EXPECT_THROW(p.get("nosuch", "x"), ixo::key_error);
    EXPECT_EQ(p.get("a", "q", "dflt"), "dflt");
    EXPECT_EQ(p.get<std::string>("a", "x", "dflt"), "1");

    // Replacing a value keeps the key's position: x is still first in the list checked below.
    p.set("a", "x", "9");                // in place
    p.set<std::string>("a", "w", "2");   // appended
    p.set<std::string>("new", "k", "v"); // new section at the end
    p.set<std::string>("a", "d.e", "3"); // '.' makes a nested entry
    EXPECT_EQ(p.sections(), (strings{"a", "new"}));
    // The nested entry is listed by its first part, d, while get() reaches the value by the full
    // path d.e.
    EXPECT_EQ(p.options("a"), (strings{"x", "w", "d"}));
    EXPECT_EQ(p.get("a", "x"), "9");
    EXPECT_EQ(p.get("a", "d.e"), "3");
}

TEST(config_parser, section_names_with_dots_are_paths)
{
    temp_dir tmp;
    // The header is listed under its full name, but lookups split it at the dots and so miss its
    // options.
    const std::string path = tmp.write("d.conf", "[addr=192.168.10.2]\nx=1\n");
    ixo::config_parser p(path);
    EXPECT_EQ(p.sections(), (strings{"addr=192.168.10.2"}));
    EXPECT_TRUE(p.options("addr=192.168.10.2").empty());
    EXPECT_THROW(p.get("addr=192.168.10.2", "x"), ixo::key_error);

    // Merging such a file into an empty parser brings nothing over and raises no error.
    ixo::config_parser target;
    target.read_file(path);
    EXPECT_TRUE(target.sections().empty());
}

TEST(config_parser, read_file_overlays_key_by_key)
{
    temp_dir tmp;
    ixo::config_parser p(tmp.write("1.conf", "[a]\nx=1\ny=2\n"));
    // The second file names b first, yet a stays ahead: known sections and keys keep their place
    // and new ones are appended.
    p.read_file(tmp.write("2.conf", "[b]\nk=v\n[a]\ny=3\nz=4\n"));
    EXPECT_EQ(p.sections(), (strings{"a", "b"}));
    EXPECT_EQ(p.options("a"), (strings{"x", "y", "z"}));
    EXPECT_EQ(p.get("a", "x"), "1");
    EXPECT_EQ(p.get("a", "y"), "3");
    EXPECT_EQ(p.get("a", "z"), "4");
    EXPECT_EQ(p.get("b", "k"), "v");
}

TEST(config_parser, failed_merge_changes_nothing)
{
    temp_dir tmp;
    ixo::config_parser p(tmp.write("base.conf", "[s]\nk0=old\n"));

    // The new value stands before the duplicate header, so applying options while still reading
    // would leave k0 changed.
    const std::string bad = tmp.write("bad.conf", "[s]\nk0=new\n[s]\n");
    try {
        p.read_file(bad);
        FAIL() << "no exception";
    } catch (const ixo::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to parse file " + bad);
    }
    EXPECT_EQ(p.get("s", "k0"), "old");

    // A key with '.' is read by the reader but cannot be looked up: the merge
    // fails at that key, and the options before it are not applied either.
    EXPECT_THROW(p.read_file(tmp.write("dot.conf", "[s]\nk0=new\nk1=1\na.b=2\nk3=3\n")), ixo::key_error);
    // Neither k1, which comes before the offending key, nor k3 after it was added.
    EXPECT_EQ(p.options("s"), (strings{"k0"}));
    EXPECT_EQ(p.get("s", "k0"), "old");
}

}}} // namespace ixo::test
