"""A remote device nobody answers: the send attach gives up after its 3 s
and 30 s waits, having asked twice on the wire."""

import time
import unittest

from scapy.layers.l2 import ARP, Ether

from rigtest import PHASES_1_2, capture, ixo_rig, needs_root, program

PORT = ixo_rig.port_spec(1)
NOBODY = "192.168.10.3"  # on port 1's subnet, but no host has it


@needs_root
class unreachable_remote(unittest.TestCase):
    def test_attach_fails_after_two_arp_requests(self):
        with ixo_rig.rig() as r:
            cap = capture(r)
            try:
                p = program(r, ["--args", "use_dpdk=1", "--frame-size", "1458",
                                "--remote-addr", NOBODY])
                self.assertTrue(p.wait_line("Attaching UDP send link...", 30), p.describe())
                start = time.monotonic()
                rc = p.finish(timeout=90)
                took = time.monotonic() - start
                time.sleep(0.2)
            finally:
                cap.close()
        self.assertEqual(p.lines, PHASES_1_2 + ["Starting up ARP thread...", "Creating UDP link...",
                                                "Attaching UDP send link..."], p.describe())
        self.assertEqual(rc, 1, p.describe())
        self.assertIn("DPDK: Could not reach host", p.stderr)
        self.assertGreater(took, 32, "3 s and 30 s of waiting")
        self.assertLess(took, 40)
        asked = [Ether(d) for d in cap.from_port(PORT.iface)]
        asked = [f for f in asked if ARP in f and f[ARP].op == 1 and f[ARP].pdst == NOBODY]
        self.assertEqual(len(asked), 2, "one ARP request per wait")
        self.assertEqual({f.dst for f in asked}, {"ff:ff:ff:ff:ff:ff"})


if __name__ == "__main__":
    unittest.main()
