#include <ixo/assert.hpp>
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <set>

namespace ixo { namespace test {

namespace {

// E must be constructible from a string. The caller passes the same set for each class, so a code
// is compared with those of the classes checked before.
template <typename E>
void check_class(std::set<unsigned>& codes)
{
    const E original("text of " + std::string(typeid(E).name()));
    // The steps below see only the base reference, so the clone and the rethrow have to recover E
    // at run time.
    const ixo::exception& base = original;
    EXPECT_EQ(std::string(base.what()), "text of " + std::string(typeid(E).name()));
    EXPECT_TRUE(codes.insert(base.code()).second) << "code shared: " << base.code();

    // The caller owns the clone, and it is deleted through the base class.
    std::unique_ptr<ixo::exception> clone(base.dynamic_clone());
    EXPECT_EQ(typeid(*clone), typeid(E));
    EXPECT_STREQ(clone->what(), base.what());

    try {
        // A rethrow sliced to the base would miss the handler for E and land in the catch-all.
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

// Adding or removing a line between here and the check means changing the 4 as well.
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
            "v > 0\n  in checked_function\n  at " + std::string(__FILE__) + ":" + std::to_string(assert_line)
                + "\n");
    }
}

} // namespace

// Throws what throw_with_cause makes of (error, cause), caught at its own type.
template <typename E>
std::string caught_with_cause(const E& error, const std::string& cause)
{
    try {
        ixo::throw_with_cause(error, cause);
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), error.what()) << "the fixed text stays as it was";
        EXPECT_EQ(e.code(), error.code());
        EXPECT_NE(dynamic_cast<const std::nested_exception*>(&e), nullptr);
        return ixo::what_with_causes(e);
    } catch (...) {
        ADD_FAILURE() << "not caught as " << typeid(E).name();
    }
    return "";
}

TEST(exception_cause, caught_type_and_text_unchanged_cause_printed_after)
{
    EXPECT_EQ(caught_with_cause(
                  ixo::io_error("DPDK: Could not reach host"), "No ARP answer from 192.168.10.3 on port 1"),
        "DPDK: Could not reach host: No ARP answer from 192.168.10.3 on port 1");
    EXPECT_EQ(caught_with_cause(ixo::assertion_error("{ send_frame_size, recv_frame_size } > max_frame_size"),
                  "max_frame_size=1458"),
        "{ send_frame_size, recv_frame_size } > max_frame_size: max_frame_size=1458");
    // A handler for the library's root class or the standard one sees it too.
    try {
        ixo::throw_with_cause(ixo::runtime_error("Error with EAL initialization"), "Process 7");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(ixo::what_with_causes(e, " / "), "Error with EAL initialization / Process 7");
    }
}

TEST(exception_cause, chains_of_any_depth_and_foreign_causes)
{
    // The text is built inside the handler, while the caught exception and its nested causes are
    // still alive.
    auto chain = [](const std::function<void()>& raise) {
        try {
            raise();
        } catch (const std::exception& e) {
            return ixo::what_with_causes(e);
        }
        return std::string("nothing thrown");
    };
    const struct
    {
        const char* name;
        std::function<void()> raise;
        const char* text;
    } cases[] = {
        {"no cause", [] { throw ixo::value_error("plain"); }, "plain"},
        {"three levels",
            [] {
                // std::throw_with_nested captures the exception being handled, so each level is
                // raised inside the handler of the one beneath it. The innermost is thrown first
                // and printed last.
                try {
                    try {
                        throw std::out_of_range("innermost");
                    } catch (...) {
                        std::throw_with_nested(ixo::key_error("middle"));
                    }
                } catch (...) {
                    std::throw_with_nested(ixo::runtime_error("outer"));
                }
            },
            "outer: middle: innermost"},
        {"a cause that is no std::exception",
            [] {
                try {
                    // An int has no what(), so the chain must end with a fixed text in its place.
                    throw 42;
                } catch (...) {
                    std::throw_with_nested(ixo::runtime_error("outer"));
                }
            },
            "outer: unknown exception"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chain(c.raise), c.text) << c.name;
}

}} // namespace ixo::test
