"""Packet capture of a running dpdk_port_test with DPDK's dpdk-dumpcap (a
secondary process on the program's file prefix), read back with tshark."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from rigtest import PHASE_3_LINK_PORT, ixo_rig, needs_root, program

ARGS = ["--args", "use_dpdk=1", "--frame-size", "1458"]
DUMPCAP = shutil.which("dpdk-dumpcap")
TSHARK = shutil.which("tshark")
DATAGRAMS = 3
CAPTURE_TIMEOUT_S = 30
# A secondary process maps the program's hugepage memory at the program's
# addresses; its own randomised layout sometimes has one of them taken
# already (seen under the sanitizers), and a new process gets another layout.
VA_TAKEN = "Cannot get a virtual area at requested address"
DUMPCAP_ATTEMPTS = 3


@needs_root
@unittest.skipUnless(DUMPCAP and TSHARK, "needs dpdk-dumpcap (dpdk-dev) and tshark")
class capture_of_a_running_program(unittest.TestCase):
    def test_dumpcap_captures_the_links_datagrams(self):
        tmp = tempfile.mkdtemp(prefix="ixo-capture.")
        pcap = os.path.join(tmp, "link.pcapng")
        try:
            with ixo_rig.rig(nports=2) as r:
                port = r.ports[1]
                prefix = r.config.value("use_dpdk=1", "dpdk_file_prefix")
                with program(r, ARGS, stdin_open=True, env={"IXO_LOG_LEVEL": "warning"}) as p:
                    self.assertTrue(p.wait_line("Press any key to quit..."), p.describe())
                    self.assertTrue(r.wait_ready(10, p), "kernel side not configured")
                    for attempt in range(DUMPCAP_ATTEMPTS):
                        dump = r.popen([DUMPCAP, "--file-prefix=" + prefix, "-i", str(port.index),
                                        "-f", "udp port %d" % PHASE_3_LINK_PORT,
                                        "-c", str(DATAGRAMS), "-w", pcap],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                        out = self.send_until_captured(r, port, dump)
                        if dump.returncode == 0 or VA_TAKEN not in out:
                            break
                    self.assertEqual(dump.returncode, 0, out)
                    rc = p.finish()
            self.assertEqual(rc, 0, p.describe())
            fields = subprocess.run(
                [TSHARK, "-r", pcap, "-T", "fields", "-e", "ip.src", "-e", "ip.dst",
                 "-e", "udp.dstport", "-e", "data.data"],
                check=True, capture_output=True, text=True).stdout.split("\n")[:-1]
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertEqual(len(fields), DATAGRAMS, fields)
        first = None
        for i, line in enumerate(fields):
            src, dst, dport, data = line.split("\t")
            self.assertEqual((src, dst, dport), (port.kernel_ipv4, port.ipv4, str(PHASE_3_LINK_PORT)))
            n = int(bytes.fromhex(data).decode().split()[1])
            first = n if first is None else first
            self.assertEqual(n, first + i, "datagrams captured in order, none missed")

    def send_until_captured(self, r, port, dump):
        """dumpcap attaches a moment after it starts and says so only once it
        ends: send numbered datagrams until it has its count."""
        s = r.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            deadline = time.monotonic() + CAPTURE_TIMEOUT_S
            i = 0
            while dump.poll() is None and time.monotonic() < deadline:
                s.sendto(b"datagram %d" % i, (port.ipv4, PHASE_3_LINK_PORT))
                i += 1
                time.sleep(0.1)
            if dump.poll() is None:
                # Interrupted, dumpcap still prints what it captured: the
                # failure says whether it attached at all.
                dump.send_signal(signal.SIGINT)
                try:
                    dump.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    dump.kill()
            out, _ = dump.communicate()
            return out.decode(errors="replace")
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
