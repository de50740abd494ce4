// ixo-linktest host against fixture trees of /sys and /proc files: each
// check's PASS, WARN and FAIL.
#include "../utils/test_env.hpp"
#include "host_check.hpp"
#include "host_facts.hpp"
#include "host_setup.hpp"
#include "utils/prefs.hpp"
#include <ixo/exception.hpp>
#include <gtest/gtest.h>
#include <unistd.h>
#include <functional>
#include <sstream>

namespace ixo { namespace test {

using namespace ixo::linktest;

namespace {

// The af_packet port of the base set-up: worker lcore 1 on CPU 1.
const std::string MAC = "02:00:00:00:00:01";

// The rig's ring: slots that carry MTU 9000 both ways.
std::string base_args(const std::string& vdev_args = "framesz=9216,blocksz=36864")
{
    // Values that hold commas themselves, such as dpdk_vdev and dpdk_coremap, are quoted so that
    // they stay one argument. With the default ring, a slot of 9216 bytes takes frames of 9216 -
    // 32 = 9184 bytes out and 9216 - 66 = 9150 in. Less 14 bytes of Ethernet header, that leaves
    // MTU 9136, enough for 9000. A block of 36864 bytes is 4 slots and also 9 pages of 4096; 9216
    // alone is no page multiple.
    return "use_dpdk=1,dpdk_vdev=\"net_af_packet0,iface=veth0," + vdev_args
        + "\",dpdk_coremap=\"0@0,1@1,2@2\",dpdk_mtu=9000,dpdk_eal_args=--no-pci,dpdk_mac=" + MAC
        + ",dpdk_ipv4=192.168.10.1/24,dpdk_lcore=1";
}

// A host that passes every check: 4 CPUs on one node, CPU 1 isolated,
// 512 free 2 MiB pages, the af_packet interface at MTU 9000.
struct host_tree
{
    // Stands in for the root folder: the checks read /sys and /proc below it, so the machine that
    // runs the test has no say in the result.
    temp_dir tmp;
    // Cases either replace this or append ",key=value" to it. A key given again later overrides
    // the earlier one, which is how a case changes a single setting of the base.
    std::string args = base_args();
    // What the checks ask of the running process instead of reading from a file; run() hands a
    // copy to them.
    host_facts facts;

    host_tree()
    {
        write("/sys/devices/system/cpu/online", "0-3");
        // Covers CPUs 1 and 2, the ones of lcores 1 and 2 in the coremap, while CPU 0 of the main
        // lcore stays with the scheduler.
        write("/sys/devices/system/cpu/isolated", "1-2");
        write("/sys/devices/system/cpu/nohz_full", "1-2");
        write("/sys/devices/system/node/node0/cpulist", "0-3");
        write("/proc/cmdline", "quiet isolcpus=1-2");
        // -1 switches the kernel's realtime throttling off; the period below then has no effect
        // until a case writes a positive runtime.
        write("/proc/sys/kernel/sched_rt_runtime_us", "-1");
        write("/proc/sys/kernel/sched_rt_period_us", "1000000");
        // A hugetlbfs mount and free pages are both needed: cases that take away either one expect
        // the hugepages check to fail. The 512 pages of 2 MiB below add up to 1024 MiB.
        write("/proc/mounts", "nodev /dev/hugepages hugetlbfs rw,pagesize=2M 0 0");
        write("/proc/meminfo", "Hugepagesize:       2048 kB");
        write("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages", "512");
        // The same address as dpdk_mac in the arguments. This match is what ties the port to
        // veth0; with another address here the ports check only warns.
        write("/sys/class/net/veth0/address", MAC);
        write("/sys/class/net/veth0/mtu", "9000");
        // Left empty, as is iommu_groups below: the host has no PCI device and no IOMMU group
        // until a case adds one.
        tmp.mkdir("sys/bus/pci/devices");
        tmp.mkdir("sys/kernel/iommu_groups");
        // With this set, the RLIMIT_RTPRIO value does not matter, so a case about the limit has to
        // clear it first.
        facts.may_set_any_priority = true;
        // No thread that the cases create has this pid, so each of them counts as belonging to
        // another program.
        facts.own_pid              = 1;
    }
    // Paths are written as on a real host. The leading slash is cut off to make them relative to
    // the tree: "/proc/cmdline" becomes "proc/cmdline" below tmp.
    void write(const std::string& path, const std::string& text) { tmp.write(path.substr(1), text + "\n"); }
    // CPUs 0-1 on node 0, 2-3 on node 1.
    void two_nodes()
    {
        // Overwrites the single-node list of the constructor. The main lcore (CPU 0) and the
        // worker (CPU 1) both end up on node 0, which makes node 1 the remote one.
        write("/sys/devices/system/node/node0/cpulist", "0-1");
        write("/sys/devices/system/node/node1/cpulist", "2-3");
    }
    // Takes a file or a whole folder, and a path that does not exist is no error.
    void remove(const std::string& path) { boost::filesystem::remove_all(tmp.str(path.substr(1))); }
    void link(const std::string& path, const std::string& target)
    {
        // The parent folder has to exist before the link can be made. The target is not created,
        // so the link may dangle; only its text counts.
        tmp.mkdir(boost::filesystem::path(path.substr(1)).parent_path().string());
        boost::filesystem::create_symlink(target, tmp.str(path.substr(1)));
    }
    // A thread of another program: its affinity, the CPU it last ran on, its
    // state and flags.
    void thread(int pid,
        const std::string& name,
        const std::string& allowed,
        int cpu,
        unsigned long flags = 0,
        const char* state   = "S")
    {
        // The thread id equals the pid: the program consists of its main thread alone.
        const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
        // Builds the line in the field order of proc(5): pid, name, state, then six numbers that
        // end with the flags as field 9. The name goes in raw, so "busy (x)" gives "(busy (x))",
        // which a reader cannot split at blanks or at the first closing parenthesis.
        std::string stat =
            std::to_string(pid) + " (" + name + ") " + state + " 1 1 1 0 -1 " + std::to_string(flags);
        // Fills fields 10 to 38, 29 zeros, so that the CPU appended below lands in field 39, where
        // the kernel reports the processor a thread last ran on. One zero more or less would shift
        // it.
        for (int field = 10; field < 39; ++field)
            stat += " 0";
        write(dir + "/stat", stat + " " + std::to_string(cpu) + " 0 0");
        // The affinity comes from this file, the last CPU from stat. A case can thus allow a
        // thread on the worker's CPU without it running there, or the other way round.
        write(dir + "/status", "Name:\t" + name + "\nCpus_allowed_list:\t" + allowed);
    }
    // A PCI network device, bound to driver (none when empty).
    void pci(const std::string& addr, const std::string& driver, int node = -1)
    {
        // addr needs the full form with the domain, such as 0000:03:00.0, because it is the
        // folder's name in sysfs.
        const std::string dir = "/sys/bus/pci/devices/" + addr;
        write(dir + "/class", "0x020000");
        // -1 is what the kernel reports for a device that belongs to no particular node.
        write(dir + "/numa_node", std::to_string(node));
        // As in sysfs, the driver is known by the last part of the link's target. Without a link
        // the device counts as unbound.
        if (!driver.empty())
            link(dir + "/driver", "../../../bus/pci/drivers/" + driver);
    }
};

struct run_result
{
    // 0 when no check fails, warnings included; 1 when one fails; 2 when the arguments or the root
    // cannot be used.
    int status;
    std::string out, err;

    // The lines of one check.
    std::vector<std::string> lines(const std::string& check) const
    {
        std::vector<std::string> found;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            // Each status word has four letters, so with the blank after it the check's name
            // starts at offset 5. The colon is part of the comparison so that "hugepages" does not
            // also pick up the lines of "hugepages_numa". The size test comes first because
            // compare() throws when the offset lies beyond the end of the line.
            if (line.size() > 5 && line.compare(5, check.size() + 1, check + ":") == 0)
                found.push_back(line);
        }
        return found;
    }
};

// Preference files out of the way: a home of the test's own, no system or
// IXO_CONFIG_FILE file.
class host_check : public ::testing::Test
{
protected:
    temp_dir _home;
    env_guard _env;

    void SetUp() override
    {
        _env.set("HOME", _home.str());
        // By the XDG convention this variable takes precedence over HOME, so setting HOME alone
        // would not keep the user's own files out.
        _env.unset("XDG_CONFIG_HOME");
        _env.unset("IXO_CONFIG_FILE");
        // Names a file that does not exist in the fresh home, so no system-wide preferences apply.
        ixo::prefs::_internal::set_system_config_path(_home.str("no-system.conf"));
        // Comes after the environment and the path are set, so that preferences are next looked up
        // with the new values.
        ixo::prefs::_internal::reset();
    }
    void TearDown() override
    {
        // The source is shared by the whole process. An empty function takes the place of the one
        // run() installed, which would otherwise reach later tests.
        set_host_facts_source({});
        // This path is process-wide too, so it goes back to the regular one for the tests that
        // follow.
        ixo::prefs::_internal::set_system_config_path("/etc/ixo/ixo.conf");
        ixo::prefs::_internal::reset();
    }
    run_result run(const host_tree& t, bool json = false)
    {
        // Copied, and captured by value below: the installed source outlives the host_tree, which
        // is local to a test or to one pass of a loop.
        const host_facts facts = t.facts;
        set_host_facts_source([facts] { return facts; });
        host_check_options o;
        o.args = t.args;
        // Points every file lookup of the checks into the fixture tree.
        o.root = t.tmp.str();
        o.json = json;
        std::ostringstream out, err;
        const int status = linktest::run_host_checks(o, out, err);
        return {status, out.str(), err.str()};
    }
};

struct check_case
{
    const char* name;
    // Applied to a fresh healthy host, so a row states only what differs from it.
    std::function<void(host_tree&)> change;
    const char* check;
    // Exactly four letters, since the loop below compares it with the first four characters of a
    // line.
    const char* status;
    const char* text; // in the check's line
};

} // namespace

TEST_F(host_check, healthy_host_passes_every_check)
{
    host_tree t;
    const run_result r = run(t);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // cpu_governor and port_numa are expected to pass although the tree has neither a
    // scaling_governor file nor a NUMA node for veth0: missing information is no warning.
    // pci_driver is not listed; the base arguments turn PCI off with --no-pci.
    for (const char* check :
        {"ports", "hugepages", "hugepages_numa", "port_numa", "cpu_isolation", "cpu_threads", "cpu_governor",
            "rt_throttling", "rt_priority", "iommu", "af_packet_mtu", "af_packet_frame"}) {
        // A check may print several lines. The assertion below demands at least one, because the
        // loop over an empty list would pass without testing anything.
        const std::vector<std::string> lines = r.lines(check);
        ASSERT_FALSE(lines.empty()) << check << "\n" << r.out;
        for (const std::string& line : lines)
            EXPECT_EQ(line.substr(0, 5), "PASS ") << line;
    }
}

TEST_F(host_check, each_check_passes_warns_and_fails)
{
    const std::vector<check_case> cases = {
        {"port of a preference section",
            [](host_tree& t) {
                // Leaves only the key that selects the section [use_dpdk=1]; device, coremap,
                // address and worker lcore all have to come from the file. There the port's own
                // settings sit in a section named after its MAC.
                t.args = "use_dpdk=1";
                t.write("/etc-ixo.conf",
                    "[use_dpdk=1]\ndpdk_vdev=net_af_packet0,iface=veth0,framesz=9216,blocksz=36864\n"
                    "dpdk_coremap=0@0,1@1\ndpdk_mtu=9000\n[dpdk_mac="
                        + MAC + "]\ndpdk_ipv4=192.168.10.1/24\ndpdk_lcore=1");
                // Set directly, not through a guard. The loop below unsets the variable before
                // each row, so the file does not reach the next one.
                setenv("IXO_CONFIG_FILE", t.tmp.str("etc-ixo.conf").c_str(), 1);
            },
            "ports", "PASS", "port 02:00:00:00:00:01 on net_af_packet0 (veth0), worker lcore 1"},
        {"no port", [](host_tree& t) { t.args = "use_dpdk=1,dpdk_eal_args=--no-pci"; }, "ports", "FAIL",
            "no NIC is given an address"},
        {"worker lcore not in the EAL set", [](host_tree& t) { t.args += ",dpdk_lcore=7"; }, "ports", "FAIL",
            "dpdk_lcore=7 is none of the EAL's lcores (0,1,2)"},
        {"worker on the main lcore", [](host_tree& t) { t.args += ",dpdk_lcore=0"; }, "ports", "FAIL",
            "is the main lcore"},
        {"no device with the MAC",
            [](host_tree& t) { t.write("/sys/class/net/veth0/address", "02:00:00:00:00:99"); }, "ports",
            "WARN", "no device of the arguments"},
        {"too few hugepages",
            [](host_tree& t) { t.write("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages", "10"); },
            "hugepages", "FAIL", "Too few free hugepages"},
        {"no hugetlbfs", [](host_tree& t) { t.write("/proc/mounts", "sysfs /sys sysfs rw 0 0"); },
            "hugepages", "FAIL", "No hugetlbfs is mounted"},
        {"--no-huge",
            [](host_tree& t) {
                // Replaces the earlier dpdk_eal_args, hence --no-pci is repeated. The quotes keep
                // the two options in one value.
                t.args += ",dpdk_eal_args=\"--no-pci --no-huge\"";
                t.remove("/proc/mounts");
            },
            "hugepages", "PASS", "--no-huge"},
        {"main lcore's node short of pages",
            [](host_tree& t) {
                // The total stays at 4 + 508 = 512 pages, so only the split is at fault: node 0
                // has 4 pages of 2 MiB, 8 MiB, against the 52 MiB of the pools, which go to the
                // main lcore's node.
                t.two_nodes();
                t.write("/sys/devices/system/node/node0/hugepages/hugepages-2048kB/free_hugepages", "4");
                t.write("/sys/devices/system/node/node1/hugepages/hugepages-2048kB/free_hugepages", "508");
            },
            "hugepages_numa", "WARN",
            "free per node: node0 4 of 2 MiB, 0 of 1 GiB; node1 508 of 2 MiB, 0 of 1 GiB: node 0 has less "
            "than the pools' 52 MiB"},
        {"main lcore's node has the pages",
            [](host_tree& t) {
                // 500 pages are 1000 MiB, far above the pools' need. Node 1 has no hugepage file
                // at all, which does not matter for the main lcore on node 0.
                t.two_nodes();
                t.write("/sys/devices/system/node/node0/hugepages/hugepages-2048kB/free_hugepages", "500");
            },
            "hugepages_numa", "PASS", "enough on node 0 for the pools"},
        {"port on another node than its worker",
            [](host_tree& t) {
                // The worker's CPU 1 falls on node 0 here, while the interface reports node 1.
                t.two_nodes();
                t.write("/sys/class/net/veth0/device/numa_node", "1");
            },
            "port_numa", "WARN",
            "net_af_packet0 (veth0) on node 1, but its worker lcore 1 (CPU 1) is on node 0"},
        {"port on its worker's node",
            [](host_tree& t) {
                // Adds a second node but leaves CPUs 0-3 on node 0, so that port and worker share
                // a node on a host that has more than one.
                t.write("/sys/devices/system/node/node1/cpulist", "4-7");
                t.write("/sys/class/net/veth0/device/numa_node", "0");
            },
            "port_numa", "PASS", "as its worker lcore 1 (CPU 1) (node 0)"},
        {"isolated by isolcpus= alone",
            [](host_tree& t) {
                // With the sysfs list empty, the kernel command line is the only source left. Its
                // isolcpus= value starts with flags (domain, managed_irq) that have to be skipped
                // to reach CPU 1.
                t.write("/sys/devices/system/cpu/isolated", "");
                t.write("/proc/cmdline", "quiet isolcpus=domain,managed_irq,1 nohz_full=1");
            },
            "cpu_isolation", "PASS", "is isolated from the scheduler (isolcpus) and tickless"},
        {"not isolated",
            [](host_tree& t) {
                // Words after "--" on the command line go to init and not to the kernel, so this
                // isolcpus=1 isolates nothing.
                t.write("/sys/devices/system/cpu/isolated", "");
                t.write("/proc/cmdline", "quiet -- isolcpus=1");
            },
            "cpu_isolation", "WARN", "add isolcpus=1 nohz_full=1"},
        {"another program pinned there", [](host_tree& t) { t.thread(4242, "my app", "1", 0); },
            "cpu_threads", "WARN", "my app (pid 4242)"},
        {"a kernel thread there", [](host_tree& t) { t.thread(15, "ksoftirqd/1", "1", 1, 0x00200000); },
            "cpu_threads", "PASS", "no other lcore"},
        {"a thread free to run anywhere", [](host_tree& t) { t.thread(4242, "sshd", "0-3", 0); },
            "cpu_threads", "PASS", "no other lcore"},
        {"a thread kept off a few CPUs only",
            [](host_tree& t) { t.thread(4242, "eal-intr-thread", "0-1,3", 0); }, "cpu_threads", "PASS",
            "no other lcore"},
        {"a thread running there now", [](host_tree& t) { t.thread(4242, "busy (x)", "0-3", 1, 0, "R"); },
            "cpu_threads", "WARN", "busy (x) (pid 4242)"},
        {"a thread confined to two CPUs", [](host_tree& t) { t.thread(4242, "my app", "0-1", 0); },
            "cpu_threads", "WARN", "my app (pid 4242)"},
        {"two lcores on one CPU", [](host_tree& t) { t.args += ",dpdk_coremap=\"0@0,1@1,2@1\""; },
            "cpu_threads", "WARN", "shares its CPU with lcore 2"},
        {"powersave governor",
            [](host_tree& t) {
                // cpu1 is the CPU of worker lcore 1.
                t.write("/sys/devices/system/cpu/cpu1/cpufreq/scaling_governor", "powersave");
            },
            "cpu_governor", "WARN", "runs the powersave governor"},
        {"performance governor",
            [](host_tree& t) {
                t.write("/sys/devices/system/cpu/cpu1/cpufreq/scaling_governor", "performance");
            },
            "cpu_governor", "PASS", "performance governor"},
        {"RT throttling", [](host_tree& t) { t.write("/proc/sys/kernel/sched_rt_runtime_us", "950000"); },
            "rt_throttling", "WARN", "held off for 50 ms of every 1000 ms"},
        {"RT throttling, workers not realtime",
            [](host_tree& t) {
                // The same budget as in the row before, 1000000 - 950000 = 50000 us or 50 ms held
                // back per period, but it only matters to workers that run realtime.
                t.write("/proc/sys/kernel/sched_rt_runtime_us", "950000");
                t.facts.realtime = false;
            },
            "rt_throttling", "PASS", "IXO_REALTIME is off"},
        {"RLIMIT_RTPRIO too low",
            [](host_tree& t) {
                // Needed for the limit to count at all. 0 is then below the wanted priority 50,
                // while the 99 of the next row is above it.
                t.facts.may_set_any_priority = false;
                t.facts.rtprio_limit         = 0;
            },
            "rt_priority", "WARN", "RLIMIT_RTPRIO is 0, below the workers' SCHED_FIFO priority 50"},
        {"RLIMIT_RTPRIO enough",
            [](host_tree& t) {
                t.facts.may_set_any_priority = false;
                t.facts.rtprio_limit         = 99;
            },
            "rt_priority", "PASS", "RLIMIT_RTPRIO 99 allows"},
        {"vfio-pci without IOMMU",
            [](host_tree& t) {
                // The iommu_groups folder is still empty from the constructor, which means there
                // is no IOMMU.
                t.pci("0000:03:00.0", "vfio-pci");
                // The empty dpdk_eal_args drops --no-pci, without which the PCI device would play
                // no part. The allowlist uses the short address without a domain and has to match
                // 0000:03:00.0.
                t.args += ",dpdk_eal_args=\"\",dpdk_pci_allowlist=03:00.0";
            },
            "iommu", "FAIL", "vfio-pci cannot hand the NIC to DPDK"},
        {"vfio-pci in no-IOMMU mode",
            [](host_tree& t) {
                t.pci("0000:03:00.0", "vfio-pci");
                // There are still no IOMMU groups; this switch alone turns the failure of the row
                // before into a warning.
                t.write("/sys/module/vfio/parameters/enable_unsafe_noiommu_mode", "Y");
                t.args += ",dpdk_eal_args=\"\",dpdk_pci_allowlist=03:00.0";
            },
            "iommu", "WARN", "unsafe no-IOMMU mode"},
        {"vfio-pci with IOMMU",
            [](host_tree& t) {
                t.pci("0000:03:00.0", "vfio-pci");
                // Writing the file also creates the folder of group 7, the one group that the
                // expected text counts.
                t.write("/sys/kernel/iommu_groups/7/type", "DMA");
                t.args += ",dpdk_eal_args=\"\",dpdk_pci_allowlist=03:00.0";
            },
            "iommu", "PASS", "the IOMMU is on: 1 group"},
        {"named NIC the kernel holds",
            [](host_tree& t) {
                // Naming a NIC in the allowlist asks DPDK to use it, so a kernel driver on it is a
                // failure. An unnamed one, as with virtio-pci further down, passes.
                t.pci("0000:03:00.0", "ixgbe");
                t.args += ",dpdk_eal_args=\"\",dpdk_pci_allowlist=0000:03:00.0";
            },
            "pci_driver", "FAIL", "held by the kernel's ixgbe"},
        {"named NIC that does not exist",
            [](host_tree& t) { t.args += ",dpdk_eal_args=\"\",dpdk_pci_allowlist=0000:09:00.0"; },
            "pci_driver", "FAIL", "does not exist"},
        {"NIC on uio",
            [](host_tree& t) {
                // No allowlist here: the device is found by scanning the PCI folder.
                t.pci("0000:03:00.0", "uio_pci_generic");
                t.args += ",dpdk_eal_args=\"\"";
            },
            "pci_driver", "WARN", "bound to uio_pci_generic"},
        {"scanned NIC of the kernel",
            [](host_tree& t) {
                t.pci("0000:00:04.0", "virtio-pci");
                t.args += ",dpdk_eal_args=\"\"";
            },
            "pci_driver", "PASS", "is the kernel's (virtio-pci)"},
        {"interface MTU below dpdk_mtu", [](host_tree& t) { t.write("/sys/class/net/veth0/mtu", "1500"); },
            "af_packet_mtu", "WARN",
            "veth0 has MTU 1500, below dpdk_mtu=9000: the port runs at MTU 1500 (links of frame size up to "
            "1458)"},
        {"interface MTU the bound, slots short too",
            [](host_tree& t) {
                // The port gets the smallest of three bounds: dpdk_mtu 9000, the slots' 8192 - 66
                // - 14 = 8112 and the interface's 1500. The slot check has to report 1500,
                // although its own bound is 8112.
                t.args = base_args("framesz=8192,blocksz=8192");
                t.write("/sys/class/net/veth0/mtu", "1500");
            },
            "af_packet_frame", "WARN", "MTU 8112 both ways, below dpdk_mtu=9000: the port runs at MTU 1500"},
        {"no such interface",
            [](host_tree& t) {
                t.args = base_args();
                // Overrides the whole device string, so the ring options go too. The tree still
                // has veth0, but nope0 has no folder under /sys/class/net.
                t.args += ",dpdk_vdev=\"net_af_packet0,iface=nope0\"";
            },
            "af_packet_mtu", "FAIL", "there is no interface nope0"},
        {"blocksz not a multiple", [](host_tree& t) { t.args = base_args("framesz=8192,blocksz=12288"); },
            "af_packet_frame", "FAIL", "blocksz is not a multiple"},
        {"blocksz not a page multiple", [](host_tree& t) { t.args = base_args("framesz=9216,blocksz=9216"); },
            "af_packet_frame", "FAIL", "e.g. framesz=9216,blocksz=36864 for MTU 9000"},
        {"framesz not a number", [](host_tree& t) { t.args = base_args("framesz=9k,blocksz=36864"); },
            "af_packet_frame", "FAIL", "framesz=9k, blocksz=36864 or framecnt= is no positive number"},
        {"framesz not in 16-byte units",
            [](host_tree& t) { t.args = base_args("framesz=9000,blocksz=4608000"); }, "af_packet_frame",
            "FAIL", "framesz is not a multiple of 16"},
        {"framecnt short of a block",
            [](host_tree& t) { t.args = base_args("framesz=9216,blocksz=36864,framecnt=2"); },
            "af_packet_frame", "FAIL",
            "framecnt=2: framecnt is not a whole number of blocks of 4 slots: the driver refuses the ring"},
        {"framecnt not whole blocks",
            [](host_tree& t) { t.args = base_args("framesz=9216,blocksz=36864,framecnt=510"); },
            "af_packet_frame", "FAIL",
            "the kernel refuses the receive ring (\"could not set PACKET_RX_RING\"). Fix: make framecnt a "
            "multiple of blocksz / framesz = 4, e.g. framecnt=508"},
        {"the default framecnt short of a block",
            [](host_tree& t) { t.args = base_args("framesz=2048,blocksz=2097152"); }, "af_packet_frame",
            "FAIL", "framecnt=512: framecnt is not a whole number of blocks of 1024 slots"},
        {"the rig's ring at MTU 9000", [](host_tree& t) { t.args = base_args(); }, "af_packet_frame", "PASS",
            "Ethernet frames of 9184 bytes out and 9150 in, at least dpdk_mtu=9000 both ways; the port runs "
            "at MTU 9000 (links of frame size up to 8958)"},
        {"framesz beyond dpdk_mtu's buffers",
            [](host_tree& t) { t.args = base_args("framesz=16384,blocksz=16384"); }, "af_packet_frame",
            "PASS", "the port runs at MTU 9000"},
        {"slots beyond a DPDK buffer",
            [](host_tree& t) { t.args = base_args("framesz=65440,blocksz=8376320,framecnt=256"); },
            "af_packet_frame", "FAIL", "data room of 65536 bytes, beyond the 65535"},
        {"the largest slot a DPDK buffer takes",
            [](host_tree& t) { t.args = base_args("framesz=65424,blocksz=16748544,framecnt=256"); },
            "af_packet_frame", "PASS", "the port runs at MTU 9000"},
        {"framesz=8192 at MTU 9000", [](host_tree& t) { t.args = base_args("framesz=8192,blocksz=8192"); },
            "af_packet_frame", "WARN",
            "frames of 8160 bytes out and 8126 in, MTU 8112 both ways, below dpdk_mtu=9000: the port runs at "
            "MTU 8112 (links of frame size up to 8070)"},
        {"framesz=8192, the fix", [](host_tree& t) { t.args = base_args("framesz=8192,blocksz=8192"); },
            "af_packet_frame", "WARN",
            "Fix: raise framesz (blocksz a multiple of it and of 4096), e.g. framesz=9216,blocksz=36864 for "
            "MTU 9000"},
        {"the default framesz", [](host_tree& t) { t.args = base_args("framecnt=512"); }, "af_packet_frame",
            "WARN",
            "frames of 2016 bytes out and 1982 in, MTU 1968 both ways, below dpdk_mtu=9000: the port runs at "
            "MTU 1968"},
        {"slots enough for a smaller dpdk_mtu",
            [](host_tree& t) { t.args = base_args("framesz=2048,blocksz=4096") + ",dpdk_mtu=1500"; },
            "af_packet_frame", "PASS", "the port runs at MTU 1500"},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        env_guard env;
        // Runs before the row's change, which may set the variable again, and so also clears what
        // an earlier row left behind.
        env.unset("IXO_CONFIG_FILE");
        ixo::prefs::_internal::reset();
        // A new tree for each row: changes do not add up from one row to the next.
        host_tree t;
        c.change(t);
        const run_result r = run(t);
        // 2 means that the checks did not run, so there are no lines to look at. The assertion
        // leaves the test, and the rows after this one are not tried.
        ASSERT_NE(r.status, 2) << r.err;
        // One matching line is enough, because a check may report on several lcores or devices.
        // Status and text have to be on the same line.
        bool found = false;
        for (const std::string& line : r.lines(c.check))
            found = found || (line.compare(0, 4, c.status) == 0 && line.find(c.text) != std::string::npos);
        EXPECT_TRUE(found) << "wanted " << c.status << " " << c.check << " with \"" << c.text << "\" in:\n"
                           << r.out;
        // Only a FAIL row fixes the exit status. For the others it is left open, since a row's
        // change may also make a different check fail.
        if (std::string(c.status) == "FAIL") {
            EXPECT_EQ(r.status, 1);
        }
    }
}

TEST_F(host_check, json_lines_and_set_up_errors)
{
    host_tree t;
    // Both sources of isolation have to go; either one left in place could still report CPU 1 as
    // isolated.
    t.write("/sys/devices/system/cpu/isolated", "");
    t.write("/proc/cmdline", "quiet");
    const run_result r = run(t, true);
    // The warning is in the output, yet the status is 0: warnings alone do not fail the run.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"check\":\"cpu_isolation\",\"status\":\"WARN\",\"text\":\"worker lcore 1 (CPU 1) "
                         "is not isolated"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"fix\":\"add isolcpus=1 nohz_full=1"), std::string::npos) << r.out;
    std::istringstream in(r.out);
    // Each line is a JSON object of its own, so the output can be read line by line.
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;

    // Arguments that cannot be understood, each with a part of the message expected on the error
    // stream. They end with status 2, apart from the 1 of a failed check.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"use_dpdk=1,dpdk_coremap=\"0@(1\"", "unbalanced parentheses"},
        {"use_dpdk=1,dpdk_eal_args=\"-l 3-1\"", "not a list of CPU numbers"},
        {"use_dpdk=\"1", "unterminated"},
        {base_args() + ",dpdk_lcore=x", "dpdk_lcore"},
    };
    for (const auto& b : bad) {
        host_tree u;
        u.args             = b.first;
        const run_result e = run(u);
        EXPECT_EQ(e.status, 2) << b.first << "\n" << e.out;
        EXPECT_NE(e.err.find(b.second), std::string::npos) << e.err;
    }
    // Built by hand because run() would set the root to an existing tree.
    host_check_options o;
    o.root = t.tmp.str("no-such-folder");
    std::ostringstream out, err;
    EXPECT_EQ(linktest::run_host_checks(o, out, err), 2);
    EXPECT_NE(err.str().find("is not a folder"), std::string::npos);
}

TEST(host_lcores, eal_lcore_maps)
{
    using map = std::map<unsigned, std::set<unsigned>>;
    // Each entry reads lcore@CPU.
    EXPECT_EQ(parse_lcores("0@0,1@1,2@2"), (map{{0, {0}}, {1, {1}}, {2, {2}}}));
    // Covers the grouped forms: (0-1)@3 puts two lcores on CPU 3, 2@(4,6-7) lets one lcore run on
    // three CPUs, and a bare 5 means lcore 5 on CPU 5.
    EXPECT_EQ(parse_lcores("(0-1)@3,2@(4,6-7),5"), (map{{0, {3}}, {1, {3}}, {2, {4, 6, 7}}, {5, {5}}}));
    EXPECT_EQ(parse_lcores("1-2"), (map{{1, {1}}, {2, {2}}}));
    // In order: empty text, a lcore that is no number, a missing CPU, an unclosed group, a surplus
    // parenthesis and a range that reaches too far.
    for (const char* bad : {"", "a@1", "1@", "(1,2", "1@(2))", "0-99999"})
        EXPECT_THROW(parse_lcores(bad), ixo::value_error) << bad;
}

}} // namespace ixo::test
