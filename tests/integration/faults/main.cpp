// The fault tests run in one process with one EAL inside the rig's network
// namespace, like the data-path tests. The context is torn down at exit, as
// in the real program; a watchdog bounds that too.
#include "faults_rig.hpp"
#include <gtest/gtest.h>
#include <pthread.h>
#include <csignal>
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
    // The tap driver signals the process (a real-time signal) for every
    // frame the kernel writes into a tap. Under a flood the signals come
    // faster than a relative sleep's timer slack, and such a sleep, cut
    // short and restarted from its remaining time, never ends. This thread,
    // and the test threads it starts, leave the signals to DPDK's own
    // threads, which started before and still take them; exit takes them
    // again.
    sigset_t tap_signals;
    sigemptyset(&tap_signals);
    sigaddset(&tap_signals, SIGIO);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(&tap_signals, sig);
    pthread_sigmask(SIG_BLOCK, &tap_signals, nullptr);

    const int rc = RUN_ALL_TESTS();
    ixo::transport::rig().shutdown();
    // The teardown at exit runs as in the real program, the signals taken.
    pthread_sigmask(SIG_UNBLOCK, &tap_signals, nullptr);
    // Stopping the workers and ports and freeing the pools must not hang,
    // even while a test's kernel sender still floods a port.
    ixo::transport::watchdog::arm_for_exit(20, "the context's teardown at exit");
    return rc;
}
