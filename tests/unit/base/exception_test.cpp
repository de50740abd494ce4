#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace ixo { namespace test {

namespace {

template <typename E>
void check_class(std::set<unsigned>& codes)
{
    const E original("text of " + std::string(typeid(E).name()));
    const ixo::exception& base = original;
    EXPECT_EQ(std::string(base.what()), "text of " + std::string(typeid(E).name()));
    EXPECT_TRUE(codes.insert(base.code()).second) << "code shared: " << base.code();

    std::unique_ptr<ixo::exception> clone(base.dynamic_clone());
    EXPECT_EQ(typeid(*clone), typeid(E));
    EXPECT_STREQ(clone->what(), base.what());

    try {
        base.dynamic_throw();
        ADD_FAILURE() << "dynamic_throw returned";
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), base.what());
    } catch (...) {
        ADD_FAILURE() << "dynamic_throw lost the type";
    }
}

TEST(exception, every_class_keeps_text_type_and_a_distinct_code)
{
    std::set<unsigned> codes;
    check_class<ixo::runtime_error>(codes);
    check_class<ixo::assertion_error>(codes);
    check_class<ixo::lookup_error>(codes);
    check_class<ixo::key_error>(codes);
    check_class<ixo::value_error>(codes);
    check_class<ixo::io_error>(codes);
    check_class<ixo::not_implemented_error>(codes);
}

const unsigned assert_line = __LINE__ + 4; // the line of the check below

int checked_function(int v)
{
    IXO_ASSERT_THROW(v > 0);
    return v;
}

TEST(assertion, composed_text)
{
    EXPECT_EQ(ixo::_assert::compose("params.recv_frame_size > 0", "make", "/src/udp.cpp", 42),
        "params.recv_frame_size > 0\n  in make\n  at /src/udp.cpp:42\n");

    EXPECT_EQ(checked_function(1), 1);
    try {
        checked_function(0);
        FAIL() << "no exception";
    } catch (const ixo::assertion_error& e) {
        EXPECT_EQ(std::string(e.what()),
            "v > 0\n  in checked_function\n  at " + std::string(__FILE__) + ":"
                + std::to_string(assert_line) + "\n");
    }
}

} // namespace

}} // namespace ixo::test
