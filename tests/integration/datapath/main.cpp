// The data-path tests run in one process with one EAL, inside the rig's
// network namespace: the context comes up once, before any test.
#include "rig_main.hpp"

int main(int argc, char** argv)
{
    return ixo::test::run_rig_tests(argc, argv, "datapath_test");
}
