#include <ixo/device_addr.hpp>
#include <ixo/dict.hpp>
#include <gtest/gtest.h>
#include <cstdint>

namespace ixo { namespace test { namespace {

using strdict = ixo::dict<std::string, std::string>;

// Inserts in the order listed; a repeated key would overwrite the earlier value and keep its
// place.
strdict make(std::initializer_list<std::pair<std::string, std::string>> pairs)
{
    strdict d;
    for (const auto& p : pairs)
        d[p.first] = p.second;
    return d;
}

std::vector<std::string> keys_of(const strdict& d)
{
    return d.keys();
}

TEST(dict, insertion_order_kept_and_overwrite_keeps_position)
{
    strdict d = make({{"a", "1"}, {"c", "3"}});
    d["b"]    = "2";
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "c", "b"}));
    d["a"] = "9";
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(d.vals(), (std::vector<std::string>{"9", "3", "2"}));
}

TEST(dict, lookup_of_absent_key)
{
    strdict d         = make({{"a", "1"}});
    const strdict& cd = d;
    try {
        (void)cd["x"];
        FAIL() << "no exception";
    } catch (const ixo::key_error& e) {
        const std::string name = typeid(std::string).name();
        EXPECT_EQ(std::string(e.what()), "key \"x\" not found in dict(" + name + ", " + name + ")");
    }
    EXPECT_FALSE(d.has_key("x"));
    EXPECT_EQ(d["x"], ""); // the writable form appends it
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "x"}));
    EXPECT_FALSE(d.has_key("A")); // case-sensitive
}

struct update_case
{
    const char* name;
    strdict target;
    strdict other;
    bool fail_on_conflict;
    strdict expected;  // state afterwards, thrown or not
    const char* error; // nullptr: no exception
};

TEST(dict, update_cases)
{
    const update_case cases[] = {
        {"no conflict check", make({{"a", "1"}, {"b", "2"}}), make({{"b", "3"}, {"c", "4"}}), false,
            make({{"a", "1"}, {"b", "3"}, {"c", "4"}}), nullptr},
        {"conflict first: nothing changed", make({{"a", "1"}, {"b", "2"}}), make({{"b", "3"}, {"c", "4"}}),
            true, make({{"a", "1"}, {"b", "2"}}), "Option merge conflict: b:2 != b:3"},
        {"conflict later: earlier keys merged", make({{"a", "1"}, {"b", "2"}}),
            make({{"c", "4"}, {"b", "3"}}), true, make({{"a", "1"}, {"b", "2"}, {"c", "4"}}),
            "Option merge conflict: b:2 != b:3"},
        {"equal values are no conflict", make({{"a", "1"}, {"b", "2"}}), make({{"b", "2"}, {"c", "4"}}), true,
            make({{"a", "1"}, {"b", "2"}, {"c", "4"}}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        strdict d = c.target;
        if (c.error) {
            try {
                d.update(c.other, c.fail_on_conflict);
                ADD_FAILURE() << "no exception";
            } catch (const ixo::value_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        } else {
            d.update(c.other, c.fail_on_conflict);
        }
        EXPECT_TRUE(d == c.expected);
        EXPECT_EQ(keys_of(d), keys_of(c.expected));
    }
}

TEST(device_addr_cast, values_defaults_and_errors)
{
    ixo::device_addr_t args;
    args["n"]      = "42";
    args["neg"]    = "-5";
    args["max16"]  = "65535";
    args["over16"] = "65536";
    args["abc"]    = "abc";
    args["empty"]  = "";

    EXPECT_EQ(args.cast<int>("missing", 7), 7);
    EXPECT_EQ(args.cast<int>("n", 7), 42);
    EXPECT_EQ(args.cast<int>("neg", 0), -5);
    EXPECT_EQ(args.cast<uint16_t>("max16", 0), 65535);
    EXPECT_EQ(args.cast<size_t>("n", 0), 42u);

    const std::pair<const char*, const char*> failing[] = {
        {"abc", "cannot cast abc = abc"},
        {"empty", "cannot cast empty = "},
        {"over16", "cannot cast over16 = 65536"},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.first);
        try {
            if (std::string(f.first) == "over16")
                args.cast<uint16_t>(f.first, 0);
            else
                args.cast<int>(f.first, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), f.second);
        }
    }
}

}}} // namespace ixo::test
