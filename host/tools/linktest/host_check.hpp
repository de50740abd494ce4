// ixo-linktest host: checks of this host's set-up for the transport.
#pragma once

#include <ostream>
#include <string>

namespace ixo { namespace linktest {

struct host_check_options
{
    std::string args;
    std::string root = "/";
    bool json        = false;
};

// Runs the host checks and prints one line per check to out; returns 0 when
// no check FAILed, 1 when one did, 2 on a set-up error (cause on err).
int run_host_checks(const host_check_options& opts, std::ostream& out, std::ostream& err);

}} // namespace ixo::linktest
