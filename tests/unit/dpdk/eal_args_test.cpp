/*
 * Checks how device arguments become the argument vector for rte_eal_init. Each known key turns
 * into a flag and its value, list keys repeat the flag per item, and dpdk_eal_args is split into
 * words like a shell line and inserted at its own place. The results must fit one fixed buffer and
 * end in a null pointer. Oversized arguments, a secondary process type and unfinished quoting
 * raise a value_error.
 */
#include "transport/bringup/eal_args.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ixo { namespace test {

using ixo::device_addr_t;
using ixo::transport::dpdk::eal_args;

namespace {

// The first item of every vector, since the EAL expects a program name at argv[0]. Its length also
// counts against the buffer.
const std::string PROG = "ixo::transport::dpdk";

using pairs = std::vector<std::pair<std::string, std::string>>;

// Adds the keys in the order listed, because the order of the resulting flags is part of what the
// tests check. A key listed twice would keep only its last value.
device_addr_t dict_of(const pairs& kv)
{
    device_addr_t d;
    for (const auto& p : kv)
        d[p.first] = p.second;
    return d;
}

struct eal_case
{
    const char* name;
    pairs args;
    std::vector<std::string> expected; // after the program name
};

} // namespace

TEST(eal_args, key_table)
{
    // Comma lists keep empty items, so "a,,b" gives three -b flags with an empty text in the
    // middle. Virtual devices use commas for their own parameters, so they are split at ';'
    // instead, and there empty items are dropped: ";;net_null0;" gives a single --vdev.
    const eal_case cases[] = {
        {"no EAL key", {}, {}},
        {"unknown keys pass over", {{"dpdk_mtu", "8000"}, {"use_dpdk", "1"}}, {}},
        {"example of the key table",
            {{"dpdk_corelist", "0,2"}, {"dpdk_pci_blocklist", "0000:01:00.0,0000:02:00.0"},
                {"dpdk_mtu", "8000"}},
            {"-l", "0,2", "-b", "0000:01:00.0", "-b", "0000:02:00.0"}},
        {"whole-value keys",
            {{"dpdk_coremask", "0x3"}, {"dpdk_coremap", "0@1,1@2"}, {"dpdk_log_level", "8"},
                {"dpdk_huge_dir", "/mnt/huge"}, {"dpdk_file_prefix", "ixo1"},
                {"dpdk_driver", "/usr/lib/librte_net_tap.so"}},
            {"-c", "0x3", "--lcores", "0@1,1@2", "--log-level", "8", "--huge-dir", "/mnt/huge",
                "--file-prefix", "ixo1", "-d", "/usr/lib/librte_net_tap.so"}},
        {"main and master lcore both given, in dictionary order",
            {{"dpdk_main_lcore", "1"}, {"dpdk_master_lcore", "2"}},
            {"--main-lcore", "1", "--main-lcore", "2"}},
        {"block list without comma", {{"dpdk_pci_blacklist", "0000:01:00.0"}}, {"-b", "0000:01:00.0"}},
        {"block list with a trailing comma", {{"dpdk_pci_blocklist", "0000:01:00.0,"}},
            {"-b", "0000:01:00.0", "-b", ""}},
        {"block list with an empty middle item", {{"dpdk_pci_blocklist", "a,,b"}},
            {"-b", "a", "-b", "", "-b", "b"}},
        {"empty block list", {{"dpdk_pci_blocklist", ""}}, {"-b", ""}},
        {"allow list gives -a only (22.11 refuses -w)", {{"dpdk_pci_allowlist", "0000:01:00.0,0000:02:00.0"}},
            {"-a", "0000:01:00.0", "-a", "0000:02:00.0"}},
        {"legacy allow-list key", {{"dpdk_pci_whitelist", "0000:03:00.0"}}, {"-a", "0000:03:00.0"}},
        {"virtual devices keep their commas, split at ';'",
            {{"dpdk_vdev",
                "net_tap0,iface=ixo0,mac=02:00:00:00:00:01;net_tap1,iface=ixo1,mac=02:00:00:00:00:02"}},
            {"--vdev", "net_tap0,iface=ixo0,mac=02:00:00:00:00:01", "--vdev",
                "net_tap1,iface=ixo1,mac=02:00:00:00:00:02"}},
        {"empty virtual-device items are skipped", {{"dpdk_vdev", ";;net_null0;"}}, {"--vdev", "net_null0"}},
        {"empty virtual-device list", {{"dpdk_vdev", ""}}, {}},
        {"keys in dictionary order",
            {{"dpdk_file_prefix", "p"}, {"dpdk_vdev", "net_tap0"}, {"dpdk_corelist", "0,1"}},
            {"--file-prefix", "p", "--vdev", "net_tap0", "-l", "0,1"}},
        {"pass-through words at the key's place",
            {{"dpdk_file_prefix", "p"}, {"dpdk_eal_args", "--no-pci  --log-level=eal,8"},
                {"dpdk_corelist", "0,1"}},
            {"--file-prefix", "p", "--no-pci", "--log-level=eal,8", "-l", "0,1"}},
        {"empty pass-through", {{"dpdk_eal_args", "  "}}, {}},
    };
    for (const eal_case& c : cases) {
        eal_args args                     = eal_args::make(dict_of(c.args));
        std::vector<std::string> expected = {PROG};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(args.items(), expected) << c.name;

        // The vector rte_eal_init gets: the same texts, then a null pointer.
        ASSERT_EQ(args.argc(), static_cast<int>(expected.size())) << c.name;
        for (int i = 0; i < args.argc(); ++i)
            EXPECT_STREQ(args.argv()[i], expected[i].c_str()) << c.name << " item " << i;
        // The entry after the last argument must be readable and null, as in the argv of main.
        EXPECT_EQ(args.argv()[args.argc()], nullptr) << c.name;
    }
}

TEST(eal_args, argv_survives_a_move)
{
    // The pointers in argv must still lead to the right texts once the object has moved. A vector
    // left pointing into the old object's storage would fail here.
    eal_args moved = eal_args::make(dict_of({{"dpdk_corelist", "0,1"}}));
    eal_args args  = std::move(moved);
    // Program name, flag and value.
    ASSERT_EQ(args.argc(), 3);
    EXPECT_STREQ(args.argv()[1], "-l");
    EXPECT_STREQ(args.argv()[2], "0,1");
}

// Program name (21 bytes with its NUL) + "--file-prefix" (14) + value + NUL
// must fit 4096 bytes: a 4060-byte value is the largest that does.
TEST(eal_args, texts_beyond_the_buffer_are_refused)
{
    const size_t largest = eal_args::EAL_ARGS_BUF_SIZE - (PROG.size() + 1) - 14 - 1;
    ASSERT_EQ(largest, 4060u);
    eal_args fits = eal_args::make(dict_of({{"dpdk_file_prefix", std::string(largest, 'x')}}));
    // Item 2 is the value, after the program name and the flag; its full length shows that nothing
    // was cut off.
    EXPECT_EQ(std::strlen(fits.argv()[2]), largest);

    const pairs too_long[] = {
        {{"dpdk_file_prefix", std::string(largest + 1, 'x')}},
        {{"dpdk_corelist", std::string(5000, '1')}},
        // Many small items add up.
        {{"dpdk_pci_blocklist",
            [] {
                std::string v;
                // Each item costs 16 bytes: "-b" with its NUL takes 3 and the 12-character address
                // with its NUL takes 13. 400 of them need 6400 bytes, well over 4096.
                for (int i = 0; i < 400; ++i)
                    v += "0000:01:00.0,";
                return v;
            }()}},
    };
    for (const pairs& kv : too_long) {
        try {
            eal_args::make(dict_of(kv));
            ADD_FAILURE() << kv[0].first << ": no error";
        } catch (const ixo::value_error& e) {
            EXPECT_STREQ(e.what(), "DPDK: EAL arguments do not fit the 4096-byte argument buffer");
        }
    }
}

// The transport owns its pools and ports: a secondary process would find
// the primary's, so it is refused before the EAL starts, in one line.
TEST(eal_args, a_secondary_process_is_refused)
{
    // The type may come as one word or as two, and when it is given twice the last one counts.
    for (const char* words :
        {"--proc-type=secondary", "--proc-type secondary", "--proc-type=primary --proc-type=secondary"}) {
        try {
            eal_args::make(dict_of({{"dpdk_eal_args", words}}));
            ADD_FAILURE() << words << ": no error";
        } catch (const ixo::value_error& e) {
            EXPECT_STREQ(e.what(),
                "DPDK: The transport runs as a DPDK primary process only "
                "(dpdk_eal_args asks for --proc-type=secondary)")
                << words;
        }
    }
    // Here too the last type counts, so a secondary that is later overridden by primary passes.
    for (const char* words : {"--proc-type=primary", "--proc-type=secondary --proc-type=primary"})
        EXPECT_NO_THROW(eal_args::make(dict_of({{"dpdk_eal_args", words}}))) << words;
}

TEST(eal_args, pass_through_splits_like_a_shell_without_expansion)
{
    // Single quotes keep everything literally. In double quotes a backslash escapes a quote, a
    // backslash or a dollar sign, but stays in front of an x. Outside quotes it makes the next
    // character literal, and together with a newline it vanishes. Adjoining pieces join into one
    // word, so 'it''s' gives its, and a lone '' still counts as an empty word. Variables, commands
    // and wildcards stay as typed.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {" \t a  b\n", {"a", "b"}},
        {"--vdev 'net_tap0,iface=a b'", {"--vdev", "net_tap0,iface=a b"}},
        {"'it''s' x''y ''", {"its", "xy", ""}},
        {R"("a \"b\" \\ \$HOME \x" 'in single \ "' )", {R"(a "b" \ $HOME \x)", R"(in single \ ")"}},
        {R"(a\ b \'c \\)", {"a b", "'c", "\\"}},
        {"$HOME `id` $(id) ~ *", {"$HOME", "`id`", "$(id)", "~", "*"}},
        {"a\\\nb", {"ab"}},
        {"pre'fix'\"ed\"", {"prefixed"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eal_args::split_shell_words(c.first), c.second) << c.first;

    // An open single quote, an open double quote, a backslash with nothing after it, and a double
    // quote whose only closing candidate is escaped.
    for (const char* bad : {"'open", "\"open", "a\\", "x \"a\\\""}) {
        try {
            eal_args::split_shell_words(bad);
            ADD_FAILURE() << bad << ": no error";
        } catch (const ixo::value_error& e) {
            // The error must name the key, so the user knows which argument to correct.
            EXPECT_NE(std::string(e.what()).find("dpdk_eal_args"), std::string::npos) << e.what();
        }
    }
}

}} // namespace ixo::test
