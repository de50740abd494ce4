#include <ixo/dict.hpp>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace ixo { namespace test {

using strdict = dict<std::string, std::string>;
using pairs   = std::vector<std::pair<std::string, std::string>>;

static pairs pairs_of(const strdict& d)
{
    return pairs(d.begin(), d.end());
}

// The dictionary finds keys through an index beside its order: every copy,
// move and removal must leave each dictionary finding its own pairs.
TEST(dict_index, copies_moves_and_removals_keep_lookups_right)
{
    strdict a;
    a["x"] = "1";
    a["y"] = "2";

    strdict copy(a);
    copy["x"] = "copy";
    strdict assigned;
    assigned["z"] = "old";
    assigned      = a;
    assigned["y"] = "assigned";
    EXPECT_EQ(pairs_of(a), (pairs{{"x", "1"}, {"y", "2"}}));
    EXPECT_EQ(pairs_of(copy), (pairs{{"x", "copy"}, {"y", "2"}}));
    EXPECT_EQ(pairs_of(assigned), (pairs{{"x", "1"}, {"y", "assigned"}}));
    EXPECT_FALSE(assigned.has_key("z"));

    strdict moved(std::move(copy));
    moved["y"] = "moved";
    EXPECT_EQ(pairs_of(moved), (pairs{{"x", "copy"}, {"y", "moved"}}));
    EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move): a moved-from dict is empty
    copy["x"] = "again";       // and usable
    EXPECT_EQ(pairs_of(copy), (pairs{{"x", "again"}}));

    // A removed key is gone from the index too; added again, it goes last.
    EXPECT_TRUE(moved.pop("x"));
    EXPECT_FALSE(moved.pop("x"));
    EXPECT_FALSE(moved.has_key("x"));
    moved["x"] = "back";
    EXPECT_EQ(pairs_of(moved), (pairs{{"y", "moved"}, {"x", "back"}}));
    EXPECT_EQ(static_cast<const strdict&>(moved)["x"], "back");
}

}} // namespace ixo::test
