// GoogleTest main for the DPDK unit tests: one EAL for the whole program,
// without hugepages or PCI, with at least 4 lcores whatever the CPU count.
#include "eal_cleanup.hpp"
#include "eal_without_hugepages.hpp"
#include <gtest/gtest.h>
#include <rte_eal.h>
#include <cstdio>
#include <cstdlib>

namespace {

// Lcores the tests may launch workers on, main lcore included.
constexpr int UNIT_LCORES = 4;

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery at build time) needs no EAL.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // Workers started by the tests must not become realtime busy-pollers.
    setenv("IXO_REALTIME", "0", 1);

    if (!ixo::test::init_eal_without_hugepages("unit_dpdk", 512, UNIT_LCORES)) {
        std::fprintf(stderr, "unit_dpdk: rte_eal_init failed\n");
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    ixo::test::end_eal();
    return result;
}
