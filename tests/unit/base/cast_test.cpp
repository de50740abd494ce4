#include <ixo/cast.hpp>
#include <ixo/exception.hpp>
#include <gtest/gtest.h>

namespace ixo { namespace test { namespace {

TEST(cast, from_str_bool)
{
    for (const char* t : {"true", "TRUE", " True ", "yes", "On", "1"})
        EXPECT_TRUE(ixo::cast::from_str<bool>(t)) << t;
    for (const char* f : {"false", "FALSE", "\tno\n", "off", "0"})
        EXPECT_FALSE(ixo::cast::from_str<bool>(f)) << f;
    for (const char* bad : {"", "2", "tru", "yes please", "enabled"}) {
        try {
            ixo::cast::from_str<bool>(bad);
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const ixo::value_error& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + std::string(bad) + "\""), std::string::npos)
                << e.what();
        }
    }
}

}}} // namespace ixo::test
