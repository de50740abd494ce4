"""ixo-linktest in the rig, judged by what no one here wrote: a kernel UDP
socket at the far end, the kernel's own tbf qdisc and its counts, and frames
crafted with scapy from a captured stream."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

from rigtest import REPO, ixo_rig, needs_root, raw_sender

LINKTEST = os.environ.get("IXO_LINKTEST") or os.path.join(REPO, "build", "host", "tools", "linktest",
                                                          "ixo-linktest")
PORT = ixo_rig.port_spec(1)         # 192.168.10.1, the kernel's end at .2
KERNEL_PORT = 49600                 # the kernel socket's UDP port
LINK_PORT = 50000                   # the transport's fixed local port
RUN_TIMEOUT_S = 60
START_TIMEOUT_S = 30                # bring-up and attach of the program's transport
# Each datagram at 8042 bytes on the wire (payload + 42 header bytes), as tbf
# counts them.
SIZE_VETH, SIZE_TAP = 8000, 1458
ENV = {"IXO_LOG_LEVEL": "error"}


class linktest:
    """ixo-linktest MODE ... --json in the rig, its JSON lines read as they come."""

    def __init__(self, rig, args):
        self.proc = rig.popen([LINKTEST] + list(args) + ["--json"], env=ENV,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self._buf = b""

    def _read(self, deadline):
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return False
                self._buf += chunk
                while b"\n" in self._buf:
                    line, self._buf = self._buf.split(b"\n", 1)
                    self.lines.append(json.loads(line))
                return True
            if self.proc.poll() is not None and not ready:
                return False
        return False

    def started(self, timeout=START_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while not any(l.get("start") for l in self.lines):
            if not self._read(deadline):
                return False
        return True

    def finish(self, timeout=RUN_TIMEOUT_S):
        """Waits for the end: (status, summary object or None, stderr)."""
        deadline = time.monotonic() + timeout
        while self._read(deadline):
            pass
        try:
            self.proc.wait(max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        summary = [l for l in self.lines if l.get("summary")]
        return self.proc.returncode, (summary[-1] if summary else None), err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if not f.closed:
                f.close()


def pair(test, r, far_args, near_args, interrupt_far=False):
    """Starts far (waits for its start line), runs near to its end, then
    waits for far (after a Ctrl-C, for a far end that runs until one):
    both (status, summary, stderr)."""
    far = linktest(r, far_args)
    try:
        if not far.started():
            test.fail("far end did not start: %r" % (far.finish(5),))
        near = linktest(r, near_args)
        try:
            near_out = near.finish()
        finally:
            near.kill()
        if interrupt_far:
            far.proc.send_signal(signal.SIGINT)
        far_out = far.finish()
    finally:
        far.kill()
    return far_out, near_out


def kernel_recv(size):
    return ["recv", "%s:0" % PORT.ipv4, "--kernel", "--bind", PORT.kernel_ipv4,
            "--local-port", str(KERNEL_PORT), "--size", str(size)]


def transport_recv(size, *more):
    return ["recv", "%s:0" % PORT.kernel_ipv4, "--local-port", str(LINK_PORT), "--size", str(size)] + list(more)


def tc(test, r, *args):
    out = r.run(["tc"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    test.assertEqual(out.returncode, 0, out.stdout)


def know_the_port(test, r):
    """The kernel's neighbour entry for the port, before a kernel sender's
    first datagram: a receive-only port sends no ARP of its own, and while
    the kernel resolves it, what its neighbour queue cannot hold is dropped
    ahead of any qdisc (seen: 43 of the first datagrams)."""
    out = r.run(["ip", "neigh", "replace", PORT.ipv4, "lladdr", PORT.mac, "dev", PORT.peer_iface,
                 "nud", "permanent"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    test.assertEqual(out.returncode, 0, out.stdout)


def qdisc_dropped(r, dev):
    out = r.run(["tc", "-s", "qdisc", "show", "dev", dev], stdout=subprocess.PIPE).stdout.decode()
    m = re.search(r"dropped (\d+)", out)
    return int(m.group(1)), out


@needs_root
class counts_with_nothing_injected(unittest.TestCase):
    """Both directions on both port kinds: what was sent arrives, exactly."""

    COUNT = 10000
    # Below what a kernel socket takes on either port kind, and slow enough
    # that a receive client's 511 frames last 50 ms while its thread waits
    # for a CPU on a busy machine.
    RATE = 10000

    def test_send_to_kernel_and_kernel_to_recv(self):
        # largest: the port's largest datagram, the reflector's frame size.
        for kind, size, largest in (("veth", SIZE_VETH, 8958), ("tap", SIZE_TAP, 1458)):
            with ixo_rig.rig(kind=kind) as r:
                stream = ["--count", str(self.COUNT), "--rate", str(self.RATE), "--size", str(size)]
                with self.subTest(kind=kind, direction="send -> kernel recv"):
                    (rs, recv, err), (ss, send, serr) = pair(
                        self, r, kernel_recv(size), ["send", "%s:%d" % (PORT.kernel_ipv4, KERNEL_PORT)] + stream)
                    self.assert_exact(rs, recv, err, ss, send, serr)
                with self.subTest(kind=kind, direction="kernel send -> recv"):
                    know_the_port(self, r)
                    (rs, recv, err), (ss, send, serr) = pair(
                        self, r, transport_recv(size),
                        ["send", "%s:%d" % (PORT.ipv4, LINK_PORT), "--kernel"] + stream)
                    self.assert_exact(rs, recv, err, ss, send, serr)
                with self.subTest(kind=kind, direction="kernel rtt -> reflect"):
                    # The reflector answers the kernel socket's port, which
                    # it learns from the first datagram; its Gbit/s are of
                    # the datagrams it answered, not of its frame size.
                    (fs, refl, ferr), (ts, rtt, terr) = pair(
                        self, r, ["reflect", "%s:0" % PORT.kernel_ipv4, "--local-port", str(LINK_PORT),
                                  "--size", str(largest)],
                        ["rtt", "%s:%d" % (PORT.ipv4, LINK_PORT), "--kernel"] + stream, interrupt_far=True)
                    self.assertEqual((fs, refl and refl["received"], refl and refl["sent"]),
                                     (0, self.COUNT, self.COUNT), "%s\n%s" % (refl, ferr))
                    self.assertAlmostEqual(refl["gbps"], refl["rate"] * size * 8 / 1e9, delta=0.001,
                                           msg=str(refl))
                    self.assertEqual((ts, rtt and rtt["sent"], rtt and rtt["received"], rtt and rtt["lost"]),
                                     (0, self.COUNT, self.COUNT, 0), "%s\n%s" % (rtt, terr))

    def assert_exact(self, rs, recv, err, ss, send, serr):
        self.assertEqual((ss, send and send["sent"]), (0, self.COUNT), serr)
        self.assertEqual(rs, 0, "%s\n%s" % (recv, err))
        self.assertEqual({k: recv[k] for k in ("received", "lost", "duplicated", "damaged", "peer_sent")},
                         {"received": self.COUNT, "lost": 0, "duplicated": 0, "damaged": 0,
                          "peer_sent": self.COUNT}, recv)
        self.assertIn("latency_us", recv, "one host, one clock: the latency is measured")


@needs_root
class tbf_as_the_judge(unittest.TestCase):
    """A tbf qdisc on the kernel's end of the veth (towards the port) limits
    the stream; its own counts say what the program must find."""

    def test_recv_loss_is_what_the_qdisc_dropped(self):
        # kind, size, tbf rate, send rate: about twice what the qdisc passes
        # (6217 datagrams/s of 8042 bytes; 16 722 of 1500), into a queue of
        # two and a half 8000-byte datagrams, or thirteen of 1500.
        for kind, size, rate, send_rate in (("veth", SIZE_VETH, "400mbit", 10000),
                                            ("tap", SIZE_TAP, "200mbit", 30000)):
            with self.subTest(kind=kind), ixo_rig.rig(kind=kind) as r:
                know_the_port(self, r)
                tc(self, r, "qdisc", "add", "dev", PORT.peer_iface, "root", "tbf", "rate", rate,
                   "burst", "20000", "limit", "20000")
                (rs, recv, err), (ss, send, serr) = pair(
                    self, r, transport_recv(size),
                    ["send", "%s:%d" % (PORT.ipv4, LINK_PORT), "--kernel", "--size", str(size),
                     "--rate", str(send_rate), "--seconds", "2"])
                dropped, qdisc = qdisc_dropped(r, PORT.peer_iface)
                self.assertEqual(ss, 0, serr)
                self.assertGreater(dropped, 0, qdisc)
                self.assertEqual(rs, 1, "loss above --max-loss 0 fails\n" + err)
                self.assertEqual((recv["lost"], recv["received"] + recv["lost"]), (dropped, send["sent"]),
                                 "%s\n%s" % (recv, qdisc))

    def test_throughput_finds_the_tbf_rate_and_rtt_its_latency(self):
        tbf_rate = 6217.0  # 400 Mbit/s of 8042-byte frames
        with ixo_rig.rig(kind="veth") as r:
            reflector = linktest(r, ["reflect", "%s:0" % PORT.ipv4, "--kernel", "--bind", PORT.kernel_ipv4,
                                     "--local-port", str(KERNEL_PORT)])
            try:
                if not reflector.started():
                    self.fail("reflector did not start: %r" % (reflector.finish(5),))
                far = ["%s:%d" % (PORT.kernel_ipv4, KERNEL_PORT)]
                base = linktest(r, ["rtt"] + far + ["--rate", "2000", "--seconds", "1"]).finish()
                # A bucket of 32 datagrams takes the kernel reflector's bursts.
                tc(self, r, "qdisc", "add", "dev", PORT.peer_iface, "root", "tbf", "rate", "400mbit",
                   "burst", "256kb", "limit", "512kb")
                found = linktest(r, ["throughput"] + far + ["--seconds", "0.5"]).finish(120)
                # Above the rate, the queue stays full: each answer waits
                # the queue's latency.
                tc(self, r, "qdisc", "replace", "dev", PORT.peer_iface, "root", "tbf", "rate", "400mbit",
                   "burst", "20000", "latency", "30ms")
                slow = linktest(r, ["rtt"] + far + ["--rate", "9000", "--seconds", "1"]).finish()
            finally:
                reflector.kill()
        self.assertEqual(base[0], 0, base)
        self.assertEqual(found[0], 0, found)
        self.assertLess(abs(found[1]["throughput_rate"] - tbf_rate), 0.1 * tbf_rate, found[1])
        base_ms = base[1]["latency_us"]["p50"] / 1000
        slow_ms = slow[1]["latency_us"]["p50"] / 1000
        self.assertLess(base_ms, 5, base[1])
        self.assertGreater(slow_ms - base_ms, 20, slow[1])
        self.assertLess(slow_ms, 60, slow[1])


@needs_root
class crafted_datagrams(unittest.TestCase):
    """A captured stream replayed from the kernel's end with one datagram
    moved back, one twice and one with a byte changed: each counted as
    such, none as lost."""

    SIZE = 200
    COUNT = 10

    def capture_stream(self, r):
        """The program's own datagrams, sent to a kernel socket on the rig's loopback."""
        s = r.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(5)
        out = r.run([LINKTEST, "send", "127.0.0.1:%d" % s.getsockname()[1], "--kernel",
                     "--count", str(self.COUNT), "--size", str(self.SIZE), "--rate", "1000"],
                    env=ENV, stdout=subprocess.PIPE, timeout=RUN_TIMEOUT_S)
        self.assertEqual(out.returncode, 0)
        got = []
        try:
            while len(got) < self.COUNT + 1:
                got.append(s.recv(65535))
        finally:
            s.close()
        return got[:self.COUNT], got[self.COUNT]  # the stream, one end datagram

    def test_reordered_duplicated_damaged(self):
        with ixo_rig.rig(kind="veth") as r:
            stream, end = self.capture_stream(r)
            damaged = bytearray(stream[7])
            damaged[100] ^= 0xFF
            order = stream[:3] + [stream[4], stream[3], stream[5], stream[5], stream[6], bytes(damaged)] \
                + stream[8:] + [end]
            recv = linktest(r, transport_recv(self.SIZE))
            try:
                if not recv.started():
                    self.fail("recv did not start: %r" % (recv.finish(5),))
                tx = raw_sender(r, PORT.peer_iface)
                try:
                    for payload in order:
                        tx.send(bytes(Ether(dst=PORT.mac, src=PORT.kernel_mac)
                                      / IP(src=PORT.kernel_ipv4, dst=PORT.ipv4)
                                      / UDP(sport=40000, dport=LINK_PORT) / payload))
                        time.sleep(0.001)
                finally:
                    tx.close()
                rc, summary, err = recv.finish()
            finally:
                recv.kill()
        self.assertEqual(rc, 1, "a damaged datagram fails the check\n" + err)
        self.assertEqual({k: summary[k] for k in ("received", "lost", "reordered", "duplicated", "damaged")},
                         {"received": self.COUNT + 1, "lost": 0, "reordered": 1, "duplicated": 1, "damaged": 1},
                         summary)


@needs_root
class interrupted(unittest.TestCase):
    def test_ctrl_c_ends_a_waiting_recv_with_its_summary(self):
        with ixo_rig.rig(kind="veth") as r:
            recv = linktest(r, transport_recv(SIZE_VETH))
            try:
                if not recv.started():
                    self.fail("recv did not start: %r" % (recv.finish(5),))
                recv.proc.send_signal(signal.SIGINT)
                rc, summary, err = recv.finish(10)
            finally:
                recv.kill()
        self.assertEqual(rc, 0, err)
        self.assertEqual((summary["mode"], summary["received"], summary["lost"]), ("recv", 0, 0), summary)


class usage_errors(unittest.TestCase):
    """A mistake on the command line: status 2 and a message naming it; DPDK is never touched."""

    CASES = [
        (["send"], "send needs ADDR:PORT"),
        (["fetch", "192.168.10.2:1"], 'unknown MODE "fetch"'),
        (["send", "192.168.10.256:1"], 'not "192.168.10.256:1"'),
        (["send", "192.168.10.2:0"], "port 0 (any) is for recv and reflect only"),
        (["send", "192.168.10.2:1", "--size", "43"], "--size takes 44..65507 bytes"),
        (["send", "192.168.10.2:1", "--rate", "-5"], '--rate takes a number above 0, not "-5"'),
        (["send", "192.168.10.2:1", "--rate", "5", "--gbps", "1"], "one rate only"),
        (["send", "192.168.10.2:1", "--seconds", "1", "--count", "5"], "one length only"),
        (["recv", "192.168.10.2:0", "--max-loss", "2"], "--max-loss is a fraction in 0..1"),
        (["recv", "192.168.10.2:0", "--local-port", "70000"], "--local-port takes a UDP port"),
        (["recv", "192.168.10.2:0", "--bind", "192.168.10.1"], "--bind is for --kernel"),
        (["throughput", "192.168.10.2:1", "--count", "5"], "trials of --seconds"),
        (["host", "--size", "100"], "not --size"),
        (["send", "192.168.10.2:1", "--nosuch"], "unrecognised option '--nosuch'"),
    ]

    def test_each_names_its_cause(self):
        for args, text in self.CASES:
            with self.subTest(args=args):
                p = subprocess.run([LINKTEST] + args, capture_output=True, text=True, timeout=10)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(text, p.stderr)
                self.assertEqual(p.stdout, "")

    def test_version(self):
        p = subprocess.run([LINKTEST, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 0)
        self.assertRegex(p.stdout, r"^ixo-linktest \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    unittest.main()
