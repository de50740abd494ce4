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
        # The exception carries the sizes as its cause, beside the designed text.
        errors = [line for line in p.stderr.split("\n") if line.startswith("Error:")]
        self.assertEqual(errors, ["Error: { send_frame_size, recv_frame_size } > max_frame_size: "
                                  "recv_frame_size=8000, send_frame_size=8000, max_frame_size=1458, "
                                  "HDR_SIZE_UDP_IPV4=42"], p.describe())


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
        self.assertNotIn("keeps MTU", p.stderr, "only af_packet keeps its kernel interface's MTU")
        self.assertIn("--frame-size 8000 does not fit port 1's MTU of 1500", p.stderr)
        self.assertEqual(p.proc.returncode, 1, p.describe())


@needs_root
class veth_ports(unittest.TestCase):
    """The program as designed on af_packet over veth pairs at MTU 9000: its
    default 8000-byte frames, every line, exit 0."""

    def test_default_frame_size_runs_through(self):
        with ixo_rig.rig(kind="veth") as r:
            p = run_program(r, ["--args", "use_dpdk=1"])
            kernel_mac = r.ports[1].kernel_mac.upper()
        expected = ["Port 0 MTU: 9000"] + PHASES_1_2[1:] + phase_3(kernel_mac)
        self.assertEqual(p.lines, expected, p.describe())
        self.assertEqual(p.proc.returncode, 0, p.describe())
        # Why the MTU stands although the driver refused it, and what the
        # link reads mean on this driver.
        self.assertIn("Port 0 keeps MTU 9000: net_af_packet reports a frame limit of 1518 bytes, "
                      "but it carries what its kernel interface ixo0 carries, and that has MTU 9000",
                      p.stderr)
        self.assertIn("Port 1 (net_af_packet) has no link-state interrupt, and its driver reports "
                      "the link always up", p.stderr)

    def test_driver_end_smaller_than_dpdk_mtu_gives_the_drivers_mtu(self):
        # The kernel interface carries less than dpdk_mtu: nothing to keep.
        with ixo_rig.rig(kind="veth", dpdk_set=[("dpdk_mtu", "9100")]) as r:
            p = run_program(r, ["--args", "use_dpdk=1"])
        self.assertEqual(p.lines[:1], ["Port 0 MTU: 1500"], p.describe())
        self.assertIn("Port 0: Current mtu=1500", p.stderr)
        self.assertNotIn("keeps MTU", p.stderr)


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
