#include "eal_cleanup.hpp"
#include "transport/bringup/eal_files.hpp"
#include <rte_eal.h>
#include <string>

namespace ixo { namespace test {

void end_eal()
{
    // The runtime folder is named after the prefix.
    const std::string runtime_dir = rte_eal_get_runtime_dir();
    const std::string prefix      = runtime_dir.substr(runtime_dir.rfind('/') + 1);
    const bool primary            = rte_eal_process_type() == RTE_PROC_PRIMARY;
    rte_eal_cleanup();
    if (primary && !prefix.empty())
        transport::dpdk::remove_eal_files(prefix, runtime_dir);
}

}} // namespace ixo::test
