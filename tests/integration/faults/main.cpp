// The fault tests run in one process with one EAL inside the rig's network
// namespace, like the data-path tests. The context is torn down at exit, as
// in the real program; a watchdog bounds that too.
#include "faults_rig.hpp"
#include <gtest/gtest.h>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    try {
        ixo::transport::rig().init();
    } catch (const std::exception& e) {
        std::cerr << "faults_test: bring-up failed: " << e.what() << std::endl;
        ixo::transport::rig().shutdown();
        return 1;
    }
    // The test threads sleep in ways a flood's signal storm stretches
    // without end (see block_tap_signals).
    ixo::transport::block_tap_signals(true);

    const int rc = RUN_ALL_TESTS();
    ixo::transport::rig().shutdown();
    // The teardown at exit runs as in the real program, the signals taken.
    ixo::transport::block_tap_signals(false);
    // Stopping the workers and ports and freeing the pools must not hang,
    // even while a test's kernel sender still floods a port.
    ixo::transport::watchdog::arm_for_exit(20, "the context's teardown at exit");
    return rc;
}
