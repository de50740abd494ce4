/*
 * Checks that the hugepage check reads a machine's state correctly and gives the right verdict on
 * it. In most tests fake_machine writes a mount table, free-page counts and a meminfo into a
 * temporary directory, hugepage_state::read() parses them, and failure() turns the result of
 * check_hugepages() into a text to compare. One test makes a real hugetlbfs mount instead, in a
 * forked child that sends its findings back through a pipe. That test needs root and is skipped
 * where the mount cannot be made.
 */
#include "test_env.hpp"
#include "transport/bringup/hugepage_check.hpp"
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>

namespace ixo { namespace test {

using ixo::transport::dpdk::check_hugepages;
using ixo::transport::dpdk::hugepage_mount;
using ixo::transport::dpdk::hugepage_state;
using ixo::transport::dpdk::pool_bytes;
using ixo::transport::dpdk::pool_settings;

namespace {

// 64 bits wide, so page sizes built from it, such as 1024 * MIB = 1073741824, are compared as
// uint64_t.
constexpr uint64_t MIB = 1 << 20;

// A machine's hugepage files in a temporary directory.
struct fake_machine
{
    temp_dir tmp;

    // The directory names carry the page size in kB: 2048 kB is 2 MiB and 1048576 kB is 1 GiB.
    // Both count files are written even when a count is 0.
    fake_machine(const std::string& mounts, uint64_t free_2m, uint64_t free_1g)
    {
        tmp.write("mounts", mounts);
        tmp.write("sys/hugepages-2048kB/free_hugepages", std::to_string(free_2m) + "\n");
        tmp.write("sys/hugepages-1048576kB/free_hugepages", std::to_string(free_1g) + "\n");
        // Hugepagesize is the size that a mount without a pagesize option gets, here 2 MiB.
        tmp.write("meminfo", "MemTotal: 1 kB\nHugepagesize:       2048 kB\n");
    }
    hugepage_state read() const
    {
        return hugepage_state::read(tmp.str("mounts"), tmp.str("sys"), tmp.str("meminfo"));
    }
};

const char* const MOUNT_2M =
    "sysfs /sys sysfs rw 0 0\nnodev /dev/hugepages hugetlbfs rw,relatime,pagesize=2M 0 0\n";

// Gives the error text, or "" when the check passes. The settings are read inside the try too, so
// a value refused by pool_settings::read() comes back as text in the same way. Exceptions of other
// types go through to the test framework.
std::string failure(const ixo::device_addr_t& args, size_t ports, const hugepage_state& s)
{
    try {
        check_hugepages(args, pool_settings::read(args), ports, s);
        return "";
    } catch (const ixo::exception& e) {
        return e.what();
    }
}

} // namespace

TEST(hugepage_check, reads_mounts_and_free_pages)
{
    // The three mounts cover a size in M that equals 1 GiB (1024M), the plain 2M form, and no size
    // at all.
    fake_machine m(std::string(MOUNT_2M)
            + "none /mnt/huge1g hugetlbfs rw,pagesize=1024M 0 0\n"
              "none /mnt/plain hugetlbfs rw 0 0\n",
        100, 2);
    const hugepage_state s = m.read();
    EXPECT_EQ((std::make_pair(s.free_2m, s.free_1g)), std::make_pair(uint64_t(100), uint64_t(2)));
    ASSERT_EQ(s.mounts.size(), 3u);
    EXPECT_EQ(s.mounts[0].dir, "/dev/hugepages");
    EXPECT_EQ((std::make_pair(s.mounts[0].page_size, s.mounts[0].free_pages)),
        std::make_pair(2 * MIB, uint64_t(100)));
    EXPECT_EQ((std::make_pair(s.mounts[1].page_size, s.mounts[1].free_pages)),
        std::make_pair(1024 * MIB, uint64_t(2)));
    EXPECT_EQ(s.mounts[2].page_size, 2 * MIB) << "no pagesize option: the default size";
}

TEST(hugepage_check, pool_sizes)
{
    // Buffers of the MTU plus mempool header (64), mbuf (128) and the data
    // room's extra (198 with the private area for rx, 128 for tx), each
    // rounded to a cache line.
    EXPECT_EQ(pool_bytes(8000, 1024), (8448u + 8320u) * 1024);
    // For the receive pool 1500 + 64 + 128 + 198 = 1890, rounded up to 30 lines of 64 bytes =
    // 1920; for the transmit pool 1500 + 64 + 128 + 128 = 1820, rounded up to 1856.
    EXPECT_EQ(pool_bytes(1500, 2048), (1920u + 1856u) * 2048);
}

TEST(hugepage_check, verdicts)
{
    // The 2-port default needs 66 MiB, which is 33 pages of 2 MiB, so 32 free pages fall one
    // short. The last two cases differ in what counts: 4 free pages of 1 GiB are no help while
    // only a 2 MiB mount exists, but with --in-memory one such page is enough without a mount.
    const struct
    {
        const char* name;
        const char* mounts;
        uint64_t free_2m, free_1g;
        const char* args;
        size_t ports;
        const char* error_part; // "" when it passes
    } cases[] = {
        {"defaults fit 512 pages", MOUNT_2M, 512, 0, "", 2, ""},
        {"defaults for 2 ports need 66 MiB", MOUNT_2M, 32, 0, "", 2,
            "the packet-buffer pools need about 33 MiB"},
        {"a 1 GiB page holds them", "none /mnt/h hugetlbfs rw,pagesize=1G 0 0\n", 0, 1, "", 2, ""},
        {"rig settings fit 40 pages", MOUNT_2M, 40, 0, "dpdk_mtu=1500", 2, ""},
        {"no mount", "sysfs /sys sysfs rw 0 0\n", 512, 0, "", 1, "No hugetlbfs is mounted"},
        {"named dir not a mount", MOUNT_2M, 512, 0, "dpdk_huge_dir=/mnt/x", 1,
            "dpdk_huge_dir=/mnt/x is not a hugetlbfs mount"},
        {"--no-huge passes with nothing", "", 0, 0, "dpdk_eal_args=--no-huge -m 256", 2, ""},
        {"an unreadable setting is refused by the settings' reader before the check", MOUNT_2M, 1, 0,
            "dpdk_num_mbufs=-1", 1, "Invalid dpdk_num_mbufs=\"-1\""},
        {"1 GiB pages not mounted do not count", MOUNT_2M, 0, 4, "", 1, "Too few free hugepages"},
        {"--in-memory counts pages without a mount", "", 0, 1, "dpdk_eal_args=--in-memory", 1, ""},
    };
    for (const auto& c : cases) {
        fake_machine m(c.mounts, c.free_2m, c.free_1g);
        const std::string error = failure(ixo::device_addr_t(c.args), c.ports, m.read());
        // Passing cases need their own comparison: searching for "" succeeds in any text, so an
        // unexpected error would go unnoticed.
        if (*c.error_part == '\0')
            EXPECT_EQ(error, "") << c.name;
        else
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    }
}

TEST(hugepage_check, too_few_names_the_numbers_and_the_fix)
{
    // The pools take (8448 + 8320) * 2048 bytes = 32.75 MiB, shown as 33. With DPDK's 32 MiB that
    // is 64.75 MiB, or 33 whole pages of 2 MiB, hence 66 MiB against the 20 MiB free.
    fake_machine m(MOUNT_2M, 10, 0);
    EXPECT_EQ(failure(ixo::device_addr_t("dpdk_num_mbufs=1024"), 2, m.read()),
        "DPDK: Too few free hugepages: the packet-buffer pools need about 33 MiB (a receive and a "
        "transmit pool of 2048 buffers for dpdk_mtu=8000, dpdk_num_mbufs=1024 times 2 port(s)) and "
        "DPDK itself about 32 MiB, 66 MiB in all; free: 10 of 2 MiB under /dev/hugepages (20 MiB): "
        "reserve and mount them with scripts/setup (as root; IXO_HUGEPAGES_2M=N sets the 2 MiB "
        "pages), or dpdk-hugepages.py --setup 1G, or lower dpdk_num_mbufs or dpdk_mtu");
}

namespace {

// Free pages of size 2 MiB on this machine.
uint64_t machine_free_2m()
{
    std::ifstream in("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages");
    // Stays 0 when the file cannot be opened, so a kernel without 2 MiB pages counts as having
    // none free.
    uint64_t n = 0;
    in >> n;
    return n;
}

} // namespace

// A mount with a size limit of its own (size=4M: 2 pages) holds no more
// than that, however many pages the machine has free. Mounted in a mount
// namespace of a child's own, which takes it away with the child.
TEST(hugepage_check, mount_size_limit_bounds_its_free_pages)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting hugetlbfs needs root";
    temp_dir tmp;
    // Writing a file into it creates the directory that serves as the mount point.
    tmp.write("huge/.keep", "");
    const std::string dir = tmp.str("huge");
    tmp.write("mounts", "nodev " + dir + " hugetlbfs rw,relatime,pagesize=2M,size=4M 0 0\n");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint64_t reply[3] = {0, 0, 0}; // mounted, free pages, size limited
        // The order matters: the child first gets its own mount namespace, then makes the mounts
        // in it private, so that the new mount does not propagate back to the parent's namespace.
        // If a step fails, the rest is not tried and reply stays zero.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && mount("nodev", dir.c_str(), "hugetlbfs", 0, "pagesize=2M,size=4M") == 0) {
            const hugepage_state s = hugepage_state::read(tmp.str("mounts"));
            reply[0]               = s.mounts.size() == 1 ? 1 : 0;
            if (reply[0] != 0) {
                reply[1] = s.mounts[0].free_pages;
                reply[2] = s.mounts[0].size_limited ? 1 : 0;
            }
        }
        // The child must not return into the test, where it would destroy its copy of tmp and go
        // on running tests. _exit also leaves the inherited stdio buffers unflushed.
        _exit(write(out[1], reply, sizeof(reply)) == sizeof(reply) ? 0 : 1);
    }
    uint64_t reply[3] = {};
    // The reply is 24 bytes, below the size up to which a pipe write is atomic, so one read gets
    // it whole.
    const ssize_t n   = read(out[0], reply, sizeof(reply));
    int status        = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    close(out[1]);
    // Checked only after the child is reaped and the pipe closed, because a failing ASSERT returns
    // at once.
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof(reply)));
    if (reply[0] == 0)
        GTEST_SKIP() << "no hugetlbfs mount possible here";
    const uint64_t machine = machine_free_2m();
    // With 3000 free pages the mount offers 2 and counts as limited; with 1 or 2 free it offers
    // those, and the limit takes nothing away.
    EXPECT_EQ(reply[1], std::min<uint64_t>(2, machine));
    EXPECT_EQ(reply[2], machine > 2 ? 1u : 0u);

    // The verdict names what the limit leaves.
    hugepage_state limited;
    hugepage_mount m;
    m.dir          = "/mnt/small";
    m.page_size    = 2 * MIB;
    m.free_pages   = 2;
    m.size_limited = true;
    limited.mounts.push_back(m);
    // Far more than the mount offers, so the message shows that the mount's own count decides and
    // not the machine's total.
    limited.free_2m = 3000;
    EXPECT_NE(failure(ixo::device_addr_t("dpdk_huge_dir=/mnt/small"), 1, limited)
                  .find("free: 2 of 2 MiB under /mnt/small (what its own size limit leaves)"),
        std::string::npos);
}

}} // namespace ixo::test
