"""The rig itself: its preference file, the CPU rule and leases, the kernel
side of the taps, and the command's status, streams and clean-up."""

import configparser
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from rigtest import ixo_rig, needs_root

# Rigs may wait for a CPU lease while other rig tests run, so waits are long.
RIG_WAIT_S = 300
RIG = os.environ.get("IXO_RIG") or os.path.join(os.path.dirname(ixo_rig.__file__), "ixo-rig")


def rig_cli(*args, **kwargs):
    return subprocess.run([sys.executable, RIG] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=RIG_WAIT_S, **kwargs)


def parse_ini(text):
    c = configparser.ConfigParser(delimiters=("=",), interpolation=None, strict=True)
    c.optionxform = str  # keys are case-sensitive
    c.read_string(text)
    return c


class cpu_rule(unittest.TestCase):
    def test_worker_count(self):
        # (CPUs, ports) -> worker lcores: busy pollers never share a CPU, so
        # on 2 CPUs every port shares the single worker.
        for ncpu, nports, workers in ((1, 2, 1), (2, 2, 1), (3, 2, 2), (4, 2, 2),
                                      (15, 3, 3), (3, 3, 2), (8, 0, 0)):
            with self.subTest(ncpu=ncpu, nports=nports):
                self.assertEqual(ixo_rig.default_workers(nports, list(range(ncpu))), workers)

    def test_lease_is_all_or_nothing_and_exclusive(self):
        with tempfile.TemporaryDirectory() as d:
            a = ixo_rig.cpu_lease(2, [1, 2, 3], lease_dir=d)
            self.assertEqual(len(a.acquire()), 2)
            b = ixo_rig.cpu_lease(2, [1, 2, 3], lease_dir=d)
            with self.assertRaises(TimeoutError):
                b.acquire(deadline=time.monotonic() + 0.3)
            # b holds nothing after failing: the one free CPU is still free.
            c = ixo_rig.cpu_lease(1, [1, 2, 3], lease_dir=d)
            self.assertEqual(c.acquire(deadline=time.monotonic() + 0.3), sorted(set([1, 2, 3]) - set(a.cpus)))
            a.release()
            self.assertEqual(len(b.acquire(deadline=time.monotonic() + 2)), 2)
            b.release()
            c.release()


class preference_file(unittest.TestCase):
    def test_default_file(self):
        p = rig_cli("--dry-run")
        self.assertEqual(p.returncode, 0, p.stderr)
        c = parse_ini(p.stdout)
        self.assertEqual(c.sections(), ["use_dpdk=1", "dpdk_mac=02:0a:0b:00:00:01",
                                        "dpdk_mac=02:0a:0b:00:00:02"])
        self.assertFalse(any("." in s for s in c.sections()), "'.' would nest the section")
        d = c["use_dpdk=1"]
        self.assertEqual(d["dpdk_vdev"].split(";"),
                         ["net_tap0,iface=ixo0,mac=02:0a:0b:00:00:01",
                          "net_tap1,iface=ixo1,mac=02:0a:0b:00:00:02"])
        self.assertEqual(d["dpdk_mtu"], "1500")
        self.assertTrue(d["dpdk_file_prefix"].startswith("ixo-rig-"))
        self.assertGreaterEqual(int(d["dpdk_link_timeout"]), 5000)
        self.assertEqual(c["dpdk_mac=02:0a:0b:00:00:01"]["dpdk_ipv4"], "192.168.20.1/24")
        self.assertEqual(c["dpdk_mac=02:0a:0b:00:00:02"]["dpdk_ipv4"], "192.168.10.1/24")
        # Every port's lcore is a worker of the map, and no two workers share a CPU.
        cores = dict(item.split("@") for item in d["dpdk_coremap"].split(","))
        workers = {l: cpu for l, cpu in cores.items() if l != "0"}
        self.assertEqual(len(set(workers.values())), len(workers))
        for mac in ("01", "02"):
            self.assertIn(c["dpdk_mac=02:0a:0b:00:00:" + mac]["dpdk_lcore"], workers)
        if len(ixo_rig.allowed_cpus()) > 1:
            self.assertNotIn(cores["0"], workers.values(), "workers keep off the main CPU")

    def test_overrides(self):
        p = rig_cli("--dry-run", "--ports", "1", "--set", "dpdk_mtu=9000", "--set", "dpdk_x=1",
                    "--unset", "dpdk_link_timeout", "--port-unset", "0:dpdk_lcore",
                    "--port-set", "0:dpdk_num_queues=4", "--append", "[dpdk_mac=02:0A:0B:00:00:01]",
                    "--append", "dpdk_ipv4=10.0.0.1/8")
        self.assertEqual(p.returncode, 0, p.stderr)
        c = parse_ini(p.stdout)
        d = c["use_dpdk=1"]
        self.assertEqual((d["dpdk_mtu"], d["dpdk_x"]), ("9000", "1"))
        self.assertNotIn("dpdk_link_timeout", d)
        self.assertEqual(d["dpdk_vdev"], "net_tap0,iface=ixo0,mac=02:0a:0b:00:00:01")
        self.assertEqual(dict(c["dpdk_mac=02:0a:0b:00:00:01"]),
                         {"dpdk_ipv4": "192.168.20.1/24", "dpdk_num_queues": "4"})
        self.assertEqual(c["dpdk_mac=02:0A:0B:00:00:01"]["dpdk_ipv4"], "10.0.0.1/8")
        none = parse_ini(rig_cli("--dry-run", "--ports", "0").stdout)
        self.assertEqual(none.sections(), ["use_dpdk=1"])
        self.assertNotIn("dpdk_vdev", none["use_dpdk=1"])

    def test_veth_kind(self):
        c = parse_ini(rig_cli("--dry-run", "--port-kind", "veth").stdout)
        d = c["use_dpdk=1"]
        self.assertEqual(d["dpdk_vdev"].split(";"),
                         ["net_af_packet%d,iface=ixo%d,framesz=9216,blocksz=36864,framecnt=512" % (n, n)
                          for n in (0, 1)])
        self.assertEqual((d["dpdk_mtu"], d["dpdk_offloads"]), ("9000", "optional"))
        # The ports keep their sections: the rig gives the veth ends their MACs.
        self.assertEqual(c["dpdk_mac=02:0a:0b:00:00:02"]["dpdk_ipv4"], "192.168.10.1/24")

    def test_bad_options_are_refused(self):
        for args in (["--port-set", "2:a=b"], ["--set", "novalue"], ["--port-kind", "tun"], []):
            with self.subTest(args=args):
                p = rig_cli(*args, "--", "true") if args else rig_cli()
                self.assertEqual(p.returncode, 2, p.stderr)


@needs_root
class command(unittest.TestCase):
    def assert_gone(self, netns):
        self.assertFalse(os.path.exists(os.path.join(ixo_rig.NETNS_DIR, netns)), netns)

    def test_status_streams_and_clean_up(self):
        script = 'echo "$IXO_RIG_NETNS $IXO_CONFIG_FILE $IXO_REALTIME"; read x; echo "got $x"; '
        for tail, status in (("exit 7", 7), ("kill -SEGV $$", 139), ("sleep 1000 & exit 0", 0)):
            with self.subTest(tail):
                p = rig_cli("--", "sh", "-c", script + tail, input="key\n")
                self.assertEqual(p.returncode, status, p.stderr)
                first, second = p.stdout.split("\n")[:2]
                netns, conf, realtime = first.split(" ")
                self.assertEqual(p.stdout, "%s\ngot key\n" % first, "the rig prints nothing of its own")
                self.assertEqual(p.stderr, "")
                self.assertEqual(realtime, "0")
                self.assertTrue(netns.startswith("ixo-rig-"))
                self.assert_gone(netns)
                self.assertFalse(os.path.exists(os.path.dirname(conf)), "private directory left")

    def test_signal_stops_command_and_cleans_up(self):
        with tempfile.TemporaryDirectory() as d:
            info = os.path.join(d, "info.json")
            p = subprocess.Popen([sys.executable, RIG, "--info-file", info, "--", "sleep", "1000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + RIG_WAIT_S
                while not os.path.exists(info) and time.monotonic() < deadline:
                    time.sleep(0.02)
                with open(info) as f:
                    netns = json.load(f)["netns"]
                time.sleep(0.2)
                p.send_signal(signal.SIGTERM)
                p.communicate(timeout=30)
            finally:
                if p.poll() is None:
                    p.terminate()
                    p.communicate(timeout=30)
            self.assertEqual(p.returncode, 128 + signal.SIGTERM)
            self.assert_gone(netns)

    def test_timeout_stops_command(self):
        p = rig_cli("--timeout", "0.5", "--", "sh", "-c", 'echo "$IXO_RIG_NETNS"; exec sleep 100')
        self.assertEqual(p.returncode, 124, p.stderr)
        self.assert_gone(p.stdout.strip())

    def test_killed_dpdk_process_leaves_no_hugepages(self):
        # A DPDK process killed outright keeps its hugepage files; the rig
        # removes those of its own file prefix, or each such run would hold
        # the machine's hugepages until none are left.
        from rigtest import PROGRAM
        script = r'''
echo "$IXO_RIG_NETNS"
"$0" --args use_dpdk=1 --frame-size 1458 <&- >/dev/null 2>&1 &
for i in $(seq 1 3000); do [ -e "$IXO_RIG_READY" ] || ! kill -0 $! 2>/dev/null && break; sleep 0.01; done
ls /dev/hugepages | grep -c "^${IXO_RIG_NETNS}map_" >&2
kill -9 $!
'''
        p = rig_cli("--", "sh", "-c", script, PROGRAM)
        prefix = p.stdout.strip()
        self.assertRegex(p.stderr, r"(?m)^[1-9][0-9]*$", "the process had no hugepages: " + p.stderr)
        self.assertEqual([n for n in os.listdir("/dev/hugepages") if n.startswith(prefix)], [])
        self.assertFalse(os.path.exists(os.path.join(ixo_rig.DPDK_RUNTIME_DIR, prefix)))

    def test_kernel_side_configured_as_taps_appear(self):
        # The script brings the taps up as the driver does when a port
        # starts, making them as the driver would where the rig has not;
        # ixo0 is re-made once, as by a command that deletes it.
        script = r'''
set -e
tap() { ip link show dev $1 >/dev/null 2>&1 || ip tuntap add dev $1 mode tap multi_queue; ip link set dev $1 up; }
wait_ready() { for i in $(seq 1 500); do [ -e "$IXO_RIG_READY" ] && return 0; sleep 0.01; done; exit 9; }
[ ! -e "$IXO_RIG_READY" ]
tap ixo0; tap ixo1
wait_ready
ip link del dev ixo0
for i in $(seq 1 500); do [ -e "$IXO_RIG_READY" ] || break; sleep 0.01; done
[ ! -e "$IXO_RIG_READY" ]
tap ixo0
wait_ready
ip -j addr show
for f in ipv6/conf/ixo0/disable_ipv6 ipv6/conf/peer0/disable_ipv6 ipv4/conf/ixo0/arp_ignore; do
  cat /proc/sys/net/$f >&2
done
'''
        for peer in ("macvlan", "tap"):
            with self.subTest(peer=peer):
                p = rig_cli("--peer", peer, "--", "sh", "-c", script.replace(
                    "peer0/disable_ipv6", "peer0/disable_ipv6" if peer == "macvlan" else "ixo1/disable_ipv6"))
                self.assertEqual(p.returncode, 0, p.stderr)
                links = {l["ifname"]: l for l in json.loads(p.stdout)}
                self.assertEqual(p.stderr.split(), ["1", "1", "1" if peer == "macvlan" else "0"])
                self.assertIn("UP", links["lo"]["flags"])
                for n, mac, addr in ((0, "02:0c:0d:00:00:01", "192.168.20.2"),
                                     (1, "02:0c:0d:00:00:02", "192.168.10.2")):
                    end = links["peer%d" % n if peer == "macvlan" else "ixo%d" % n]
                    self.assertEqual(end["address"], mac)
                    self.assertIn("UP", end["flags"])
                    self.assertEqual([(a["family"], a["local"], a["prefixlen"]) for a in end["addr_info"]],
                                     [("inet", addr, 24)])
                    if peer == "macvlan":
                        self.assertEqual(links["ixo%d" % n]["addr_info"], [], "the tap has no address")

    def test_veth_pairs_both_ends_in_the_namespace(self):
        script = r'''
set -e
[ -e "$IXO_RIG_READY" ] && [ "$IXO_RIG_PORT_KIND" = veth ]
ip -j addr show
for f in ipv4/conf/ixo0/arp_ignore ipv4/conf/ixo1/arp_ignore ipv6/conf/ixo0/disable_ipv6 ipv6/conf/peer1/disable_ipv6; do
  cat /proc/sys/net/$f >&2
done
'''
        p = rig_cli("--port-kind", "veth", "--", "sh", "-c", script)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.split(), ["1", "1", "1", "1"])
        links = {l["ifname"]: l for l in json.loads(p.stdout)}
        for n, mac, kernel_mac, addr in ((0, "02:0a:0b:00:00:01", "02:0c:0d:00:00:01", "192.168.20.2"),
                                         (1, "02:0a:0b:00:00:02", "02:0c:0d:00:00:02", "192.168.10.2")):
            driver, kernel = links["ixo%d" % n], links["peer%d" % n]
            self.assertEqual((driver["address"], driver["mtu"], driver["addr_info"]), (mac, 9000, []))
            self.assertEqual((kernel["address"], kernel["mtu"]), (kernel_mac, 9000))
            self.assertEqual([(a["family"], a["local"], a["prefixlen"]) for a in kernel["addr_info"]],
                             [("inet", addr, 24)])
            for end in (driver, kernel):
                self.assertIn("UP", end["flags"])


if __name__ == "__main__":
    unittest.main()
