// The CPUs this process may run on (its affinity), for spreading lcores and
// helper threads over them.
#pragma once

#include <vector>

namespace ixo { namespace test {

// In increasing order; empty when the affinity cannot be read.
std::vector<int> allowed_cpus();

// The same as the program found it when it was loaded, before the EAL bound
// its main thread (and every thread made after it) to one CPU.
const std::vector<int>& start_cpus();

}} // namespace ixo::test
