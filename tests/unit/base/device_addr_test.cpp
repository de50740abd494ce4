#include <ixo/device_addr.hpp>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace ixo { namespace test { namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs to_pairs(const ixo::device_addr_t& d)
{
    return pairs(d.begin(), d.end());
}

TEST(device_addr, grammar)
{
    // Blanks around keys and unquoted values are trimmed, and empty items between commas are
    // skipped. Only the first equals sign splits, so a=x=y gives a the value x=y. A repeated key
    // keeps its last value. Inside quotes a backslash escapes a quote or another backslash, but
    // before n it stays as written.
    const std::pair<const char*, pairs> cases[] = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {" a = 1 , b=2 ", {{"a", "1"}, {"b", "2"}}},
        {"a=1,,b=2,", {{"a", "1"}, {"b", "2"}}},
        {"flag,a=", {{"flag", ""}, {"a", ""}}},
        {"a=x=y", {{"a", "x=y"}}},
        {"a=1,a=2", {{"a", "2"}}},
        {"A=1,a=2", {{"A", "1"}, {"a", "2"}}},
        {"dpdk_corelist=\"0,1\",b=3", {{"dpdk_corelist", "0,1"}, {"b", "3"}}},
        {"a=\" sp, =x \"", {{"a", " sp, =x "}}},
        {"a=\"q\\\"x\\\\y\\n\"", {{"a", "q\"x\\y\\n"}}},
        {"a=\"\" ,b=1", {{"a", ""}, {"b", "1"}}},
        {"dpdk_vdev=\"net_tap0,iface=ixo0,mac=02:00:00:00:00:01\",use_dpdk=1",
            {{"dpdk_vdev", "net_tap0,iface=ixo0,mac=02:00:00:00:00:01"}, {"use_dpdk", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(to_pairs(ixo::device_addr_t(c.first)), c.second);
    }
}

TEST(device_addr, malformed_text_names_the_text)
{
    const char* cases[] = {
        "a=\"1,2",   // unterminated quote
        "a=\"1\\\"", // the only closing quote is escaped
        "=1",        // empty key
        "b=2, =1",   // empty key after blanks
        "a=\"x\"y",  // text after a quoted value
        "a=x\"y\"",  // quote inside an unquoted value
        "\"a\"=1",   // quoted key
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            ixo::device_addr_t d(text);
            ADD_FAILURE() << "accepted: " << d.to_string();
        } catch (const ixo::value_error& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

TEST(device_addr, to_string_round_trips_any_value)
{
    ixo::device_addr_t d;
    d["plain"]             = "1";
    d["commas"]            = "0,1,2";
    d["quotes"]            = "say \"hi\" \\ bye";
    d["empty"]             = "";
    d["blanks"]            = "  both ends ";
    d["equals"]            = "x=y";
    const std::string text = d.to_string();
    EXPECT_EQ(to_pairs(ixo::device_addr_t(text)), to_pairs(d)) << text;
    EXPECT_EQ(ixo::device_addr_t("a=1,b=2").to_string(), "a=1,b=2");
}

TEST(device_addr, pp_string)
{
    EXPECT_EQ(ixo::device_addr_t("dpdk_mac=02:00:00:00:00:01,dpdk_lcore=1").to_pp_string(),
        "Device Address:\n    dpdk_mac: 02:00:00:00:00:01\n    dpdk_lcore: 1\n");
}

TEST(device_addr, separate_into_groups)
{
    // A numeric suffix is removed from the key and selects its group; keys without one are copied
    // into each group. Numbers may have gaps: 0, 2 and 10 give three groups, sorted as numbers,
    // since as text 10 would come before 2.
    const std::pair<const char*, std::vector<pairs>> cases[] = {
        {"", {}},
        {"use_dpdk=1,dpdk_mac=aa", {{{"use_dpdk", "1"}, {"dpdk_mac", "aa"}}}},
        {"use_dpdk=1,dpdk_mac[0]=aa,dpdk_mac[1]=bb,dpdk_ipv4[1]=10.0.0.1",
            {{{"use_dpdk", "1"}, {"dpdk_mac", "aa"}},
                {{"use_dpdk", "1"}, {"dpdk_mac", "bb"}, {"dpdk_ipv4", "10.0.0.1"}}}},
        // groups in ascending number, whatever the order written
        {"x[10]=c,x[2]=b,x[0]=a", {{{"x", "a"}}, {{"x", "b"}}, {{"x", "c"}}}},
        // a group's own value wins over a shared one
        {"s=1,s[0]=2", {{{"s", "2"}}}},
        // not a group suffix: ordinary keys
        {"k[]=1,k[a]=2,[3]=4", {{{"k[]", "1"}, {"k[a]", "2"}, {"[3]", "4"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::vector<pairs> got;
        for (const auto& d : ixo::separate_device_addr(ixo::device_addr_t(c.first)))
            got.push_back(to_pairs(d));
        EXPECT_EQ(got, c.second);
    }
}

TEST(device_addr, combine_inverts_separate)
{
    const std::vector<ixo::device_addr_t> groups = {
        ixo::device_addr_t("dpdk_mac=aa,dpdk_lcore=1"),
        ixo::device_addr_t("dpdk_mac=bb"),
    };
    const ixo::device_addr_t combined = ixo::combine_device_addrs(groups);
    EXPECT_EQ(combined.to_string(), "dpdk_mac[0]=aa,dpdk_lcore[0]=1,dpdk_mac[1]=bb");
    const auto back = ixo::separate_device_addr(combined);
    // Stops on a wrong count, because the lines below index both groups.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0] == groups[0]);
    EXPECT_TRUE(back[1] == groups[1]);

    // A single address gets no suffix: a=1 stays a=1 and does not become a[0]=1.
    const ixo::device_addr_t single("a=1");
    EXPECT_TRUE(ixo::combine_device_addrs({single}) == single);
}

}}} // namespace ixo::test
