/*
 * Runs a gtest program around the shared rig: bring-up, tests, then shutdown, with optional steps
 * between.
 */
#include "rig_main.hpp"
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <exception>
#include <iostream>

namespace ixo { namespace test {

using namespace ::ixo::transport;

int run_rig_tests(int argc, char** argv, const char* program, const rig_main_steps& steps)
{
    ::testing::InitGoogleTest(&argc, argv);
    try {
        rig().init();
    } catch (const std::exception& e) {
        // The rig is shut down even after a failed bring-up, but neither optional step runs.
        std::cerr << program << ": bring-up failed: " << e.what() << std::endl;
        rig().shutdown();
        return 1;
    }
    if (steps.before_tests)
        steps.before_tests();
    // Kept so that shutdown comes before the exit status is returned.
    const int rc = RUN_ALL_TESTS();
    rig().shutdown();
    if (steps.after_shutdown)
        steps.after_shutdown();
    return rc;
}

}} // namespace ixo::test
