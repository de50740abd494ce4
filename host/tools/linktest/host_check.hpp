// ixo-linktest host: checks the host for the workers and ports the merged
// arguments configure (hugepages, NUMA, worker CPUs, realtime scheduling,
// IOMMU and drivers, af_packet rings), reading /sys and /proc files under a
// root folder; it starts no EAL and brings no port up.
#pragma once

#include <ostream>
#include <string>

namespace ixo { namespace linktest {

struct host_check_options
{
    std::string args;         // the transport's argument string, as the self-test takes it
    std::string root = "/";   // the folder /sys and /proc are read under
    bool json        = false; // one JSON object per check instead of a line
};

// Runs the host checks and prints one line per check to out; returns 0 when
// no check FAILed, 1 when one did, 2 on a set-up error (cause on err).
int run_host_checks(const host_check_options& opts, std::ostream& out, std::ostream& err);

}} // namespace ixo::linktest
