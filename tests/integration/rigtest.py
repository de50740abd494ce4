"""Shared pieces of the program-level tests: the program in a rig, its
expected output, frame capture on the kernel side of a tap."""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "rig"))
import ixo_rig  # noqa: E402

PROGRAM = os.environ.get("IXO_PORT_TEST") or os.path.join(REPO, "build", "tests", "dpdk_port_test")

PHASES_1_2 = [
    "Port 0 MTU: 1500",
    "Port 0 Link up: 1",
    "",
    "Now testing the service queue...",
    "Requesting count increment",
    "PASS: Count=1",
    "Requesting termination",
    "PASS: Service thread terminated",
]


def phase_3(remote_mac):
    return [
        "Starting up ARP thread...",
        "Creating UDP link...",
        "Attaching UDP send link...",
        "Remote MAC address is " + remote_mac,
        "",
        "Attaching UDP recv link...",
        "Press any key to quit...",
        "Detaching UDP send link...",
        "Detaching UDP recv link...",
        "Shutting down I/O service...",
        "Shutting down context...",
    ]


# A run that goes wrong must not hold CI for long: bring-up and phase 2 take
# about a second, the unreachable-host attach 33 s.
RUN_TIMEOUT_S = 60
ETH_P_ALL = 0x0003
ETH_P_ARP = 0x0806
PACKET_OUTGOING = 4
PHASE_3_LINK_PORT = 65535  # the link's local UDP port: the first automatic one


def needs_root(cls):
    return unittest.skipUnless(os.geteuid() == 0, "the rig needs root")(cls)


class program:
    """dpdk_port_test running in a rig, its output collected as it comes."""

    def __init__(self, rig, args, stdin_open=False, env=None):
        self.rig = rig
        self.proc = rig.popen([PROGRAM] + list(args), env=env,
                              stdin=subprocess.PIPE if stdin_open else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._lock = threading.Condition()
        self._out = b""
        self._err = b""
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, "_out"), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, "_err"), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, field):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            with self._lock:
                if chunk:
                    setattr(self, field, getattr(self, field) + chunk)
                self._lock.notify_all()
            if not chunk:
                return

    @property
    def stdout(self):
        with self._lock:
            return self._out.decode(errors="replace")

    @property
    def stderr(self):
        with self._lock:
            return self._err.decode(errors="replace")

    @property
    def lines(self):
        return self.stdout.split("\n")[:-1] if self.stdout else []

    def wait_for(self, pred, timeout=RUN_TIMEOUT_S):
        """Waits until pred(self) holds; False if the time ran out or the
        program ended without it."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                if pred(self):
                    return True
                if self.proc.poll() is not None and not any(t.is_alive() for t in self._threads):
                    return pred(self)
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(min(left, 0.1))

    def wait_line(self, line, timeout=RUN_TIMEOUT_S):
        return self.wait_for(lambda p: line in p._out.decode(errors="replace").split("\n")[:-1], timeout)

    def wait_stderr(self, text, timeout=10):
        return self.wait_for(lambda p: text in p._err.decode(errors="replace"), timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        """A program still running when its block ends (a failed assertion)
        is killed, so that the rig can be torn down."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        return False

    def stop_with(self, sig, timeout=20):
        """Sends sig and waits for the end; the seconds it took."""
        self.proc.send_signal(sig)
        start = time.monotonic()
        self.proc.wait(timeout)
        return time.monotonic() - start

    def finish(self, key=b"\n", timeout=RUN_TIMEOUT_S):
        """Presses the key (if stdin is open), waits for the end; returns the status."""
        if self.proc.stdin is not None:
            try:
                self.proc.stdin.write(key)
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        for t in self._threads:
            t.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc

    def describe(self):
        return "status %s\n--- stdout ---\n%s--- stderr ---\n%s" % (
            self.proc.poll(), self.stdout, self.stderr)


def run_program(rig, args, env=None, timeout=RUN_TIMEOUT_S):
    """Runs the program to its end with stdin closed."""
    p = program(rig, args, env=env)
    p.finish(timeout=timeout)
    return p


class capture:
    """Frames seen on the kernel side of the rig's taps, through a raw socket
    made inside the namespace before the taps exist (an unbound packet socket
    sees every interface, later ones included). A thread reads them as they
    come, so that their interface names still resolve."""

    def __init__(self, rig):
        self.rig = rig
        self.sock = rig.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.settimeout(0.05)
        self._cv = threading.Condition()
        self._frames = []  # (time, iface, outgoing, bytes)
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cv:
                self._frames.append((time.monotonic(), addr[0], addr[2] == PACKET_OUTGOING, data))
                self._cv.notify_all()

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()

    @property
    def frames(self):
        with self._cv:
            return list(self._frames)

    def wait_for(self, pred, timeout=5.0):
        """First frame the port sent (incoming here) with pred(iface, bytes)."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for _, iface, outgoing, data in self._frames:
                    if not outgoing and pred(iface, data):
                        return data
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(min(left, 0.1))

    def from_port(self, iface):
        return [d for (_, i, o, d) in self.frames if i == iface and not o]


def raw_sender(rig, iface):
    """A packet socket on the kernel end of a tap: frames sent on it reach the port."""
    s = rig.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    ixo_rig.in_netns(rig.name, s.bind, (iface, 0))
    return s


def nic_settings(stderr, port_id):
    """The key/value lines of the "Initializing NIC(<id>):" debug record."""
    lines = stderr.split("\n")
    head = "Initializing NIC(%d):" % port_id
    for i, line in enumerate(lines):
        if line.rstrip().endswith(head):
            found = {}
            for follow in lines[i + 1:]:
                m = re.match(r"^\s+([^:\s]+): (.*)$", follow)
                if m:
                    found[m.group(1)] = m.group(2)
                elif follow.strip() in ("Device Address:", ""):
                    continue
                else:
                    break
            return found
    return None
