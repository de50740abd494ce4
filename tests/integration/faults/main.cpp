// The fault tests run in one process with one EAL inside the rig's network
// namespace, like the data-path tests. The context is torn down at exit, as
// in the real program; a watchdog bounds that too.
#include "faults_rig.hpp"
#include "rig_main.hpp"

int main(int argc, char** argv)
{
    ixo::test::rig_main_steps steps;
    // The test threads sleep in ways a flood's signal storm stretches
    // without end (see block_tap_signals).
    steps.before_tests   = [] { ixo::test::block_tap_signals(true); };
    steps.after_shutdown = [] {
        // The teardown at exit runs as in the real program, the signals taken.
        ixo::test::block_tap_signals(false);
        // Stopping the workers and ports and freeing the pools must not hang,
        // even while a test's kernel sender still floods a port.
        ixo::test::watchdog::arm_for_exit(20, "the context's teardown at exit");
    };
    return ixo::test::run_rig_tests(argc, argv, "faults_test", steps);
}
