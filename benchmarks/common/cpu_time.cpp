#include "common/cpu_time.hpp"
#include "common/bench_round.hpp"
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ixo { namespace bench {

cpu_time cpus_busy(const std::vector<int>& cpus)
{
    std::ifstream in("/proc/stat");
    if (!in)
        throw std::runtime_error("cannot read /proc/stat");
    const double tick     = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<int> want = cpus;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    cpu_time t;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream fields(line.substr(3));
        int cpu                 = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
        if (!std::binary_search(want.begin(), want.end(), cpu))
            continue;
        t.user_s += static_cast<double>(user + nice) * tick;
        t.kernel_s += static_cast<double>(system + irq + softirq) * tick;
    }
    return t;
}

cpu_time operator-(const cpu_time& a, const cpu_time& b)
{
    cpu_time d;
    d.user_s   = a.user_s - b.user_s;
    d.kernel_s = a.kernel_s - b.kernel_s;
    return d;
}

void print_cpu_cost(const std::string& prefix, const cpu_time& used, double payload_bytes)
{
    print_result_line(
        prefix + "_cpu_s_per_gb", payload_bytes > 0 ? used.busy_s() / (payload_bytes / 1e9) : 0);
    print_result_line(prefix + "_kernel_share", used.busy_s() > 0 ? used.kernel_s / used.busy_s() : 0);
}

}} // namespace ixo::bench
