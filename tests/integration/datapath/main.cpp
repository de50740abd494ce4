// The data-path tests run in one process with one EAL, inside the rig's
// network namespace: the context comes up once, before any test.
#include "datapath_rig.hpp"
#include <gtest/gtest.h>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    try {
        ixo::transport::rig().init();
    } catch (const std::exception& e) {
        std::cerr << "datapath_test: bring-up failed: " << e.what() << std::endl;
        ixo::transport::rig().shutdown();
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    ixo::transport::rig().shutdown();
    return rc;
}
