/*
 * Pins down what a user is told when DPDK does not start: why a buffer pool was refused, why the
 * EAL failed, and which process holds the config file. The two text tests pass in the errno and
 * the other inputs and search the answer for fragments, so they need no real failure. The lock
 * test does need a real lock, which a forked child takes.
 */
#include "transport/bringup/ctx_diagnostics.hpp"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ixo { namespace test {

using namespace ixo::transport::dpdk;

TEST(ctx_diagnostics, pool_failure_names_the_sizes_the_errno_and_the_cause)
{
    // The first two rows share EINVAL, so the sizes must decide the cause: a cache of 600 is above
    // 512, while 315 is below it, but 1.5 times 315, about 472, is more than 400 buffers.
    struct
    {
        unsigned num_bufs, cache;
        int err;
        const char* cause;
    } cases[] = {
        {2048, 600, EINVAL, "exceeds DPDK's bound of 512"},
        {400, 315, EINVAL, "Too few buffers for the cache"},
        {1u << 20, 315, ENOMEM, "Not enough DPDK memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        const std::string text = pool_failure_cause("rx_mbuf_pool_0", c.num_bufs, c.cache, 40, 1646, c.err);
        EXPECT_NE(
            text.find("rx_mbuf_pool_0 of " + std::to_string(c.num_bufs) + " buffers"), std::string::npos)
            << text;
        EXPECT_NE(text.find("cache " + std::to_string(c.cache)), std::string::npos) << text;
        EXPECT_NE(text.find(std::strerror(c.err)), std::string::npos) << text;
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    }
    EXPECT_NE(
        pool_failure_cause("tx", 1u << 20, 315, 0, 1628, ENOMEM).find(hugepage_text()), std::string::npos);
}

// The EAL's primary holds a write lock on its config file; a second primary
// of the prefix is told who holds it.
TEST(ctx_diagnostics, eal_failure_names_the_permission_first_when_it_is_missing)
{
    const std::string prefix = "ixo-no-such-prefix";
    const std::string lead   = "rte_eal_init failed: Permission denied. Likely causes: ";
    struct
    {
        bool privileged;
        int err;
        const char* first; // the first likely cause
    } cases[] = {
        {false, EACCES, "no permission (not running as root: DPDK needs root, or the capabilities"},
        {false, ENOMEM, "no permission (not running as root: "},
        {true, EACCES, "no permission (DPDK needs root, or the capabilities"},
        {true, ENOMEM, "too few free hugepages ("},
    };
    for (const auto& c : cases) {
        const std::string text = eal_failure_cause(c.err, prefix, c.privileged);
        const size_t at        = text.find("Likely causes: ");
        ASSERT_NE(at, std::string::npos) << text;
        // Skips the 15 characters of "Likely causes: ", so this checks which cause comes first,
        // not just that it is there.
        EXPECT_EQ(text.compare(at + 15, std::strlen(c.first), c.first), 0) << text;
        EXPECT_NE(text.find("too few free hugepages"), std::string::npos) << text;
    }
    EXPECT_EQ(eal_failure_cause(EACCES, prefix, false).compare(0, lead.size(), lead), 0);
    // Other users may hold the capabilities too, so only root has a certain answer.
    if (geteuid() == 0) {
        EXPECT_TRUE(has_dpdk_privileges());
    }
}

TEST(ctx_diagnostics, lock_holder_is_the_process_with_the_config_lock)
{
    char path[]  = "/tmp/eal-lock-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(eal_lock_holder(path), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // An fcntl lock query does not report the caller's own locks, so another process must take
    // this one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct flock lock;
        std::memset(&lock, 0, sizeof(lock));
        lock.l_type   = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len    = 64;
        const int cfd = open(path, O_RDWR);
        const char ok = (cfd >= 0 && fcntl(cfd, F_SETLK, &lock) == 0) ? 1 : 0;
        // Sent after the lock attempt, so the parent does not ask for the holder too early.
        if (write(ready[1], &ok, 1) != 1)
            _exit(2);
        // Stays alive because the lock ends with the process.
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(eal_lock_holder(path), child);
    kill(child, SIGKILL);
    // Once the child is reaped its lock is gone, so the next query must give 0.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(eal_lock_holder(path), 0);
    EXPECT_EQ(eal_lock_holder("/nonexistent/config"), 0);
    close(ready[0]);
    close(ready[1]);
    close(fd);
    unlink(path);
}

}} // namespace ixo::test
