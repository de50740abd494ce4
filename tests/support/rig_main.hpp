// The main of a GoogleTest program that runs in the rig with one EAL for the
// whole process: the data-path rig comes up once before any test and goes
// down after the last one.
#pragma once

#include <functional>

namespace ixo { namespace test {

struct rig_main_steps
{
    std::function<void()> before_tests;   // after the rig is up
    std::function<void()> after_shutdown; // after the rig is down, before exit
};

// Runs the tests of the program named program (for its bring-up error) and
// returns the exit status: 1 when the rig does not come up.
int run_rig_tests(int argc, char** argv, const char* program, const rig_main_steps& steps = {});

}} // namespace ixo::test
