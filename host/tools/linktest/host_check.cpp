// Placeholder until the host checks are built: a set-up error saying so.
#include "host_check.hpp"

namespace ixo { namespace linktest {

int run_host_checks(const host_check_options&, std::ostream&, std::ostream& err)
{
    err << "ixo-linktest: host checks not built" << std::endl;
    return 2;
}

}} // namespace ixo::linktest
