// The end of an EAL that a test or benchmark program brought up itself
// (rte_eal_init, without a DPDK context): rte_eal_cleanup leaves the file
// prefix's runtime folder (/var/run/dpdk/<prefix>) and hugepage files behind.
#pragma once

namespace ixo { namespace test {

// rte_eal_cleanup, then, for a primary process, removes its prefix's runtime
// folder and hugepage files.
void end_eal();

}} // namespace ixo::test
