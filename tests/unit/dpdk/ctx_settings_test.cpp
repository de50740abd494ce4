/*
 * Checks how an integer setting is read from the device arguments: a number inside the inclusive
 * range is returned, an absent key gives the default, and other text raises a value_error.
 */
#include "transport/bringup/ctx_settings.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <string>

namespace ixo { namespace test {

using ixo::transport::dpdk::read_setting;

TEST(ctx_settings, values_inside_the_range_and_the_default)
{
    // The values 1 and 65535 sit exactly on a bound of their ranges, and the blanks around 1500
    // must not matter.
    const ixo::device_addr_t args("dpdk_num_mbufs=1,dpdk_mtu= 1500 ,dpdk_num_desc=65535");
    EXPECT_EQ(read_setting(args, "dpdk_num_mbufs", 1024, 1, 1 << 18), 1);
    EXPECT_EQ(read_setting(args, "dpdk_mtu", 8000, 68, 65389), 1500);
    EXPECT_EQ(read_setting(args, "dpdk_num_desc", 512, 1, 65535), 65535);
    // This key is not in the arguments, so the default of 1000 comes back.
    EXPECT_EQ(read_setting(args, "dpdk_link_timeout", 1000, 0, 3600000), 1000);
}

TEST(ctx_settings, refused_texts_name_the_key_the_value_and_the_range)
{
    // Each once read as an int and wrapped, or cut at its first non-digit.
    for (const char* text : {"-1", "-2", "0", "2147483647", "1073741824", "1.5e9", "2^30", "12abc", "abc",
             "0x10", "99999999999999999999", "262145"}) {
        SCOPED_TRACE(text);
        const ixo::device_addr_t args(std::string("dpdk_num_mbufs=") + text);
        try {
            read_setting(args, "dpdk_num_mbufs", 1024, 1, 1 << 18);
            ADD_FAILURE() << "accepted";
        } catch (const ixo::value_error& e) {
            // The whole message is compared, so the refused text must appear exactly as given.
            EXPECT_EQ(std::string(e.what()),
                std::string("DPDK: Invalid dpdk_num_mbufs=\"") + text
                    + "\": must be an integer in [1, 262144]");
        }
    }
}

}} // namespace ixo::test
