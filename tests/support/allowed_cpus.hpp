// The CPUs this process may run on (its affinity), for spreading lcores and
// helper threads over them.
#pragma once

#include <vector>

namespace ixo { namespace test {

// In increasing order; empty when the affinity cannot be read.
std::vector<int> allowed_cpus();

}} // namespace ixo::test
