#include <ixo/printable.hpp>
#include <gtest/gtest.h>

namespace ixo { namespace test {

TEST(printable, control_characters_are_escaped_and_text_is_kept)
{
    const struct
    {
        std::string in, out;
    } cases[] = {
        {"dpdk_mtu=1500 /etc/ixo/ixo.conf", "dpdk_mtu=1500 /etc/ixo/ixo.conf"},
        {"", ""},
        {"dpdk_\x1b[2Jmtu", "dpdk_\\x1b[2Jmtu"},
        {std::string("10\0 1024", 8), "10\\x00 1024"},
        {"a\tb\nc\rd\x7f", "a\\x09b\\x0ac\\x0dd\\x7f"},
        {"back\\slash", "back\\slash"},
        // Valid UTF-8 stays; the C1 control CSI (U+009B) and stray bytes do not.
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
            "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b"
         "2J",
            "\\xc2\\x9b2J"},
        {"\x9b"
         "2J",
            "\\x9b2J"},
        {"\xc3", "\\xc3"},                         // cut short at the end
        {"\xe2\x82x", "\\xe2\\x82x"},              // cut short by an ASCII byte
        {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", // overlong, surrogate, beyond U+10FFFF
            "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.out;
}

}} // namespace ixo::test
