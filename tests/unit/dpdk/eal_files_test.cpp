/*
 * Checks the clean-up of files an EAL leaves behind for one prefix, using a scratch tree with a
 * hugepage folder and a runtime folder. Files that merely look similar must survive.
 */
#include "transport/bringup/eal_files.hpp"
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

namespace ixo { namespace test {

namespace fs = boost::filesystem;
using ixo::transport::dpdk::remove_eal_files;

TEST(eal_files, removes_only_the_prefix_own_hugepage_files_and_runtime_folder)
{
    // A random name keeps parallel runs apart.
    const fs::path root = fs::temp_directory_path() / fs::unique_path("eal-files-%%%%%%");
    const fs::path huge = root / "huge";
    const fs::path run  = root / "run" / "ixo-a";
    fs::create_directories(huge);
    fs::create_directories(run);
    // Only the prefix followed by "map_" and digits counts: ixo-abmap_0 belongs to the longer
    // prefix ixo-ab, and ixo-amap_x and ixo-amap_ have no number.
    for (const char* name :
        {"ixo-amap_0", "ixo-amap_17", "ixo-abmap_0", "ixo-amap_x", "rtemap_0", "ixo-amap_"})
        std::ofstream((huge / name).string()) << "x";
    std::ofstream((run / "config").string()) << "x";

    EXPECT_EQ(remove_eal_files("ixo-a", run.string(), {huge.string()}), 4u); // 2 files, folder, config
    EXPECT_FALSE(fs::exists(huge / "ixo-amap_0"));
    EXPECT_FALSE(fs::exists(huge / "ixo-amap_17"));
    EXPECT_FALSE(fs::exists(run));
    for (const char* kept : {"ixo-abmap_0", "ixo-amap_x", "rtemap_0", "ixo-amap_"})
        EXPECT_TRUE(fs::exists(huge / kept)) << kept;
    // A prefix that could climb out of the folders removes nothing.
    EXPECT_EQ(remove_eal_files("../huge/ixo-a", (root / "run").string(), {huge.string()}), 0u);
    EXPECT_TRUE(fs::exists(root / "run"));
    fs::remove_all(root);
}

}} // namespace ixo::test
