"""The program's bring-up and service-queue phases, in the rig, with the
kernel's tap ends as peers: exact standard output, help, init failures; and
the whole program with its default frame size on veth ports (af_packet)."""

import unittest

from rigtest import PHASES_1_2, ixo_rig, needs_root, nic_settings, phase_3, run_program


@needs_root
class default_frame_size_run(unittest.TestCase):
    """One run with the default frame size (8000) on the taps'
    1500-byte MTU: phases 1 and 2 pass, phase 3 stops at the link."""

    @classmethod
    def setUpClass(cls):
        with ixo_rig.rig(nports=2) as r:
            cls.run_ = run_program(r, ["--args", "use_dpdk=1"])

    def test_phases_1_and_2_print_exactly_the_report(self):
        self.assertEqual(self.run_.lines[:len(PHASES_1_2)], PHASES_1_2, self.run_.describe())

    def test_default_frame_size_stops_after_creating_the_link(self):
        p = self.run_
        self.assertEqual(p.lines[len(PHASES_1_2):],
                         ["Starting up ARP thread...", "Creating UDP link..."], p.describe())
        self.assertEqual(p.proc.returncode, 1, p.describe())
        self.assertIn("recv_frame_size=8000, send_frame_size=8000, max_frame_size=1458, "
                      "HDR_SIZE_UDP_IPV4=42", p.stderr)
        self.assertIn("{ send_frame_size, recv_frame_size } > max_frame_size", p.stderr)
        hint = "--frame-size 8000 does not fit port 1's MTU of 1500: use --frame-size 1458, or raise dpdk_mtu"
        self.assertIn(hint, p.stderr)
        self.assertLess(p.stderr.index(hint), p.stderr.index("recv_frame_size=8000"), "the hint comes first")
        # The exception carries the sizes as its cause, beside the fixed
        # text, and theirs: what bounds the port and the setting that raises it.
        errors = [line for line in p.stderr.split("\n") if line.startswith("Error:")]
        self.assertEqual(errors, ["Error: { send_frame_size, recv_frame_size } > max_frame_size: "
                                  "recv_frame_size=8000, send_frame_size=8000, max_frame_size=1458, "
                                  "HDR_SIZE_UDP_IPV4=42: Port 1 runs at MTU 1500: dpdk_mtu (1500; 8000 "
                                  "when not set) bounds it: raise dpdk_mtu (net_tap reports frames of "
                                  "up to 1522 bytes)"], p.describe())


@needs_root
class help_option(unittest.TestCase):
    def test_help_prints_only_the_options_and_leaves_dpdk_alone(self):
        with ixo_rig.rig(nports=2) as r:
            p = run_program(r, ["--help", "--args", "use_dpdk=1"])
            taps = r.ip("-o", "link", "show", "dev", "ixo0")
        self.assertEqual(p.proc.returncode, 0, p.describe())
        lines = p.lines
        self.assertEqual(lines[0], "Allowed options:", p.describe())
        self.assertEqual(lines[-1], "", "the description is followed by an empty line")
        for line in lines[1:-1]:
            self.assertTrue(line.startswith("  -") or line.startswith("   "),
                            "not an option line: %r" % line)
        text = p.stdout
        for option, description in (("--help", "help message"), ("--args", "IXO-DPDK args")):
            self.assertRegex(text, r"\n  %s\b.* %s\n" % (option, description))
        # No EAL ran: it would have logged its start and brought the tap up.
        self.assertNotIn("EAL", p.stderr)
        self.assertNotRegex(taps, r"<[^>]*\bUP\b")


@needs_root
class init_failures(unittest.TestCase):
    """Failures a tap port can produce during init: the program prints no
    report line, names the failure on stderr and ends with status 1. (The
    program reports an escaping error on one line, so the assertion's
    "\n  in " may come out as blanks.)"""

    CASES = [
        ("no device at all", dict(nports=0),
         [r"No available DPDK devices \(ports\) found!"]),
        ("port without dpdk_lcore", dict(port_unset=[(1, "dpdk_lcore")]),
         [r'conf\.has_key\("dpdk_lcore"\)\s+in init\b']),
        # af_packet offers no IPv4 checksum offload: refused as before unless
        # dpdk_offloads=optional lets the port do the checksums itself.
        ("af_packet without dpdk_offloads", dict(kind="veth", dpdk_unset=["dpdk_offloads"]),
         [r"\[ERROR\] \[DPDK\] 0: Only supports RX offloads 0x1\n",
          r"Error: DPDK: Missing required RX offloads"]),
        ("dpdk_offloads neither required nor optional",
         dict(kind="veth", dpdk_set=[("dpdk_offloads", "Optional")]),
         [r"Invalid dpdk_offloads \(must be required or optional\): Optional"]),
    ]

    def test_init_failures(self):
        for name, rig_args, texts in self.CASES:
            with self.subTest(name):
                with ixo_rig.rig(**rig_args) as r:
                    p = run_program(r, ["--args", "use_dpdk=1"])
                self.assertEqual(p.proc.returncode, 1, p.describe())
                self.assertEqual(p.stdout, "", p.describe())
                for text in texts:
                    self.assertRegex(p.stderr, text)


@needs_root
class mtu_beyond_the_device(unittest.TestCase):
    def test_tap_keeps_its_mtu_when_dpdk_mtu_is_beyond_it(self):
        # Configured within the tap's frame limit, the port comes up with the
        # MTU it has; the default 8000-byte frames then do not fit it.
        with ixo_rig.rig(dpdk_set=[("dpdk_mtu", "9000")]) as r:
            p = run_program(r, ["--args", "use_dpdk=1"])
        self.assertEqual(p.lines[:len(PHASES_1_2)], PHASES_1_2, p.describe())
        self.assertIn("[WARNING] [DPDK] Port 0: Could not set mtu to 9000\n", p.stderr)
        self.assertIn("[WARNING] [DPDK] Port 0: Current mtu=1500\n", p.stderr)
        self.assertIn("[WARNING] [DPDK] Port 0: net_tap took no MTU above 1500 (it reports frames of "
                      "up to 1522 bytes): larger frames do not fit this device\n", p.stderr)
        self.assertIn("--frame-size 8000 does not fit port 1's MTU of 1500", p.stderr)
        self.assertEqual(p.proc.returncode, 1, p.describe())


def af_packet_vdev(framesz, blocksz):
    return ";".join("net_af_packet%d,iface=ixo%d,framesz=%d,blocksz=%d,framecnt=512" % (n, n, framesz, blocksz)
                    for n in (0, 1))


@needs_root
class veth_ports(unittest.TestCase):
    """The program on af_packet over veth pairs: the MTU each port reports is
    what it carries, the MTU warnings come only where it falls short of
    dpdk_mtu, each followed by what bounds it, and nothing contradicts them."""

    # name, rig arguments, MTU of the kernel interfaces, program options,
    # port 0's MTU, exit status, texts on stderr in order (none: no warning at
    # all).
    CASES = [
        ("the rig's ports (framesz=9216, MTU 9000)", dict(), None, [], 9000, 0, None),
        ("without dpdk_mtu: receive buffers sized to the ring", dict(dpdk_unset=["dpdk_mtu"]), None,
         ["--frame-size", "7958"], 8000, 0, None),
        ("kernel interfaces at MTU 8500", dict(), 8500, [], 8500, 0,
         ["[WARNING] [DPDK] Port 0: Could not set mtu to 9000\n",
          "[WARNING] [DPDK] Port 0: Current mtu=8500\n",
          "[WARNING] [DPDK] Port 0: net_af_packet carries what its kernel interface ixo0 carries, "
          "and that has MTU 8500: raise that interface's MTU (ip link set dev ixo0 mtu 9000)\n"]),
        ("dpdk_mtu beyond the kernel interfaces", dict(dpdk_set=[("dpdk_mtu", "9100")]), None, [], 9000, 0,
         ["Port 0: Could not set mtu to 9100\n", "Port 0: Current mtu=9000\n",
          "kernel interface ixo0 carries, and that has MTU 9000"]),
        ("ring frames of 8192 bytes", dict(dpdk_set=[("dpdk_vdev", af_packet_vdev(8192, 8192))]), None,
         ["--frame-size", "8100"], 8112, 1,
         ["Port 0: Could not set mtu to 9000\n", "Port 0: Current mtu=8112\n",
          "Port 0: net_af_packet's packet ring frames (device argument framesz=8192) hold Ethernet "
          "frames of 8160 bytes out and 8126 in: raise framesz (blocksz a multiple of it and of 4096), "
          "e.g. framesz=9216,blocksz=36864 for MTU 9000\n",
          # The link that does not fit is refused with what bounds the port.
          "Error: { send_frame_size, recv_frame_size } > max_frame_size: recv_frame_size=8100, "
          "send_frame_size=8100, max_frame_size=8070, HDR_SIZE_UDP_IPV4=42: Port 1 runs at MTU 8112: "
          "net_af_packet's packet ring frames (device argument framesz=8192)"]),
    ]

    def test_bringup_output(self):
        for name, rig_args, iface_mtu, options, mtu, status, texts in self.CASES:
            with self.subTest(name):
                with ixo_rig.rig(kind="veth", **rig_args) as r:
                    if iface_mtu:
                        for p in r.ports:
                            r.ip("link", "set", "dev", p.iface, "mtu", str(iface_mtu))
                            r.ip("link", "set", "dev", p.peer_iface, "mtu", str(iface_mtu))
                    p = run_program(r, ["--args", "use_dpdk=1"] + options)
                    kernel_mac = r.ports[1].kernel_mac.upper()
                self.assertEqual(p.proc.returncode, status, p.describe())
                self.assertEqual(p.lines[0], "Port 0 MTU: %d" % mtu, p.describe())
                if status == 0:
                    self.assertEqual(p.lines[1:], PHASES_1_2[1:] + phase_3(kernel_mac), p.describe())
                # ethdev's own refusal is not provoked on a port that carries
                # the frame, and no line keeps an MTU the warnings gave up.
                for text in ("Frame size (", "keeps MTU", "will not fit in mbuf", "mtu=1500"):
                    self.assertNotIn(text, p.stderr, p.describe())
                if texts is None:
                    self.assertNotIn("[WARNING]", p.stderr, p.describe())
                    continue
                at = 0
                for text in texts:
                    found = p.stderr.find(text, at)
                    self.assertGreaterEqual(found, 0, "%r not after %d\n%s" % (text, at, p.describe()))
                    at = found + len(text)


@needs_root
class nic_arguments(unittest.TestCase):
    """What reaches a NIC, read from the "Initializing NIC" debug records."""

    DEBUG = {"IXO_LOG_LEVEL": "debug"}

    def test_num_queues_override_has_no_effect(self):
        with ixo_rig.rig(port_set=[(0, "dpdk_num_queues", "4"), (1, "dpdk_num_queues", "4")]) as r:
            p = run_program(r, ["--args", "use_dpdk=1"], env=self.DEBUG)
        self.assertEqual(p.lines[:len(PHASES_1_2)], PHASES_1_2, p.describe())
        for port in (0, 1):
            settings = nic_settings(p.stderr, port)
            self.assertIsNotNone(settings, "no NIC(%d) record\n%s" % (port, p.describe()))
            self.assertEqual(settings.get("dpdk_num_queues"), "1", settings)

    def test_user_group_selects_its_nic_by_exact_mac(self):
        # The group moves port 1 to another subnet when it applies; its MAC
        # must match the NIC's lower-case text exactly.
        for mac, applied in (("02:0a:0b:00:00:02", True), ("02:0A:0B:00:00:02", False)):
            with self.subTest(mac=mac):
                with ixo_rig.rig() as r:
                    p = run_program(r, ["--args", "use_dpdk=1,dpdk_mac=%s,dpdk_ipv4=192.168.99.1/24" % mac],
                                    env=self.DEBUG)
                self.assertEqual(p.lines[:len(PHASES_1_2)], PHASES_1_2, p.describe())
                settings = nic_settings(p.stderr, 1)
                self.assertIsNotNone(settings, p.describe())
                self.assertEqual(settings.get("dpdk_ipv4"),
                                 "192.168.99.1/24" if applied else "192.168.10.1/24")
                self.assertEqual(nic_settings(p.stderr, 0).get("dpdk_ipv4"), "192.168.20.1/24")


if __name__ == "__main__":
    unittest.main()
