// The adapter registry: stable ids, one per adapter text, also under races.
#include "must_finish.hpp"
#include "race_cpus.hpp"
#include "transport/adapter.hpp"
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ixo { namespace test {

using ixo::transport::adapter_ctx;
using ixo::transport::adapter_info;
using ixo::transport::dpdk::dpdk_adapter_info;

namespace {

// An adapter of another kind, to register texts no DPDK port produces.
class named_adapter final : public adapter_info
{
public:
    explicit named_adapter(std::string name) : _name(std::move(name)) {}
    std::string to_string() const override { return _name; }

private:
    std::string _name;
};

} // namespace

TEST(adapter, dpdk_text_is_decimal_port_id)
{
    const std::pair<uint16_t, const char*> cases[] = {{0, "DPDK:0"}, {12, "DPDK:12"}, {65535, "DPDK:65535"}};
    for (const auto& c : cases)
        EXPECT_EQ(dpdk_adapter_info(c.first).to_string(), c.second);
}

// Ids count registrations of new adapters; a known adapter keeps its id.
// Links over the same port therefore share one id.
TEST(adapter, ids_are_consecutive_and_stable)
{
    adapter_ctx& reg = adapter_ctx::get();
    EXPECT_EQ(&reg, &adapter_ctx::get());

    const size_t first = reg.register_adapter(dpdk_adapter_info(60000));
    EXPECT_GE(first, 1u);
    EXPECT_EQ(reg.register_adapter(dpdk_adapter_info(60000)), first);
    EXPECT_EQ(reg.register_adapter(dpdk_adapter_info(60003)), first + 1);
    EXPECT_EQ(reg.register_adapter(dpdk_adapter_info(60000)), first);
    // Equal texts are one adapter, whatever their kind.
    EXPECT_EQ(reg.register_adapter(named_adapter("DPDK:60003")), first + 1);
    EXPECT_EQ(reg.register_adapter(named_adapter("other:0")), first + 2);
}

// Threads registering the same new adapters in different orders agree on
// every id, and the ids form one gap-free range.
TEST(adapter, concurrent_registration_agrees)
{
    constexpr int THREADS = 8;
    constexpr int NAMES   = 200;
    const auto guard      = finish_guard::for_this_test(60);
    const race_cpus cpus  = race_cpus::make(4); // two threads a CPU
    adapter_ctx& reg      = adapter_ctx::get();
    const size_t base     = reg.register_adapter(named_adapter("race:base"));

    std::vector<std::vector<size_t>> ids(THREADS, std::vector<size_t>(NAMES));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.push_back(cpus.thread(t, [&, t] {
            std::vector<int> order(NAMES);
            for (int i = 0; i < NAMES; ++i)
                order[i] = i;
            std::shuffle(order.begin(), order.end(), std::mt19937(t));
            for (int i : order)
                ids[t][i] = reg.register_adapter(named_adapter("race:" + std::to_string(i)));
        }));
    }
    for (auto& th : threads)
        th.join();

    std::set<size_t> distinct;
    for (int i = 0; i < NAMES; ++i) {
        for (int t = 1; t < THREADS; ++t)
            EXPECT_EQ(ids[t][i], ids[0][i]) << "name " << i;
        distinct.insert(ids[0][i]);
    }
    ASSERT_EQ(distinct.size(), size_t(NAMES));
    EXPECT_EQ(*distinct.begin(), base + 1);
    EXPECT_EQ(*distinct.rbegin(), base + NAMES);
}

}} // namespace ixo::test
