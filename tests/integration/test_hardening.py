"""The program against careless input, signals and its own teardown: every
bad setting or option ends in one `Error:` line and status 1, SIGINT and
SIGTERM end in an orderly shutdown, output that cannot be written fails
the run, and nothing of the DPDK file prefix stays behind an exit. Also
the rig's own clean-up, which must leave a running primary's files alone."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from rigtest import PHASES_1_2, PROGRAM, ixo_rig, needs_root, phase_3, program, run_program

LINK = ["--args", "use_dpdk=1", "--frame-size", "1458"]
NOBODY = "192.168.10.3"  # on port 1's subnet; nobody answers ARP for it
KERNEL_MAC = ixo_rig.port_spec(1).kernel_mac.upper()
MBUFS = 'Invalid dpdk_num_mbufs="%s": must be an integer in [1, 262144]'
PORT = '--remote-port must be a UDP port number in 1..65535, not "%s"'


def error_lines(p):
    return [line for line in p.stderr.split("\n") if line.startswith("Error:")]


def prefix_files(prefix):
    """What the EAL keeps for prefix: its runtime folder and hugepage files."""
    found = []
    runtime = os.path.join(ixo_rig.DPDK_RUNTIME_DIR, prefix)
    if os.path.exists(runtime):
        found.append(runtime)
    for m in ixo_rig.hugetlbfs_mounts():
        found += [os.path.join(m, n) for n in os.listdir(m) if n.startswith(prefix + "map_")]
    return found


def prefix_of(r):
    return r.config.value("use_dpdk=1", "dpdk_file_prefix")


@needs_root
class bad_input(unittest.TestCase):
    """(name, rig arguments, program arguments, text of the one Error line,
    whether the error comes before the report). A bad numeric setting once
    wrapped (dpdk_num_mbufs=-1 crashed with SIGSEGV after filling the pool
    from every free hugepage); a bad --remote-port ran to exit 0 or said
    "stoul"; a frame size of 0 or an address without prefix length gave an
    internal assertion with source paths."""

    CASES = [("dpdk_num_mbufs=" + v, dict(dpdk_set=[("dpdk_num_mbufs", v)]), LINK, MBUFS % v, True)
             for v in ("-1", "-2", "2147483647", "1073741824", "1.5e9")] + [
        ("dpdk_mtu=0", dict(dpdk_set=[("dpdk_mtu", "0")]), LINK,
         'Invalid dpdk_mtu="0": must be an integer in [68, 65377]', True),
        ("dpdk_mbuf_cache_size=513", dict(dpdk_set=[("dpdk_mbuf_cache_size", "513")]), LINK,
         'Invalid dpdk_mbuf_cache_size="513": must be an integer in [0, 512]', True),
        ("dpdk_link_timeout=-5", dict(dpdk_set=[("dpdk_link_timeout", "-5")]), LINK,
         'Invalid dpdk_link_timeout="-5"', True),
        ("dpdk_num_desc=70000", dict(port_set=[(1, "dpdk_num_desc", "70000")]), LINK,
         'Invalid dpdk_num_desc="70000": must be an integer in [1, 65535]', True),
        ("dpdk_lcore=-1", dict(port_set=[(1, "dpdk_lcore", "-1")]), LINK,
         'Invalid dpdk_lcore="-1"', True),
    ] + [("--remote-port " + v, {}, LINK + ["--remote-port", v], PORT % v, True)
         for v in ("0", "70000", "-1", "12abc", "abc")] + [
        ("--frame-size 0", {}, ["--args", "use_dpdk=1", "--frame-size", "0"], "frame", False),
        ("dpdk_ipv4 without prefix length", dict(port_set=[(1, "dpdk_ipv4", "192.168.10.1")]),
         LINK, "192.168.10.1", True),
    ]

    def test_each_ends_in_one_error_line_and_status_1(self):
        for name, rig_args, args, text, before_report in self.CASES:
            with self.subTest(name):
                with ixo_rig.rig(**rig_args) as r:
                    start = time.monotonic()
                    p = run_program(r, args)
                    took = time.monotonic() - start
                    left = prefix_files(prefix_of(r))
                self.assertEqual(p.proc.returncode, 1, p.describe())
                self.assertEqual(left, [], "an error exit tears down too")
                errors = error_lines(p)
                self.assertEqual(len(errors), 1, p.describe())
                self.assertIn(text.lower(), errors[0].lower(), p.describe())
                # A message about the input, not an internal assertion.
                self.assertNotRegex(errors[0], r"\.cpp:\d+|\bin \w+ at\b", p.describe())
                if before_report:
                    self.assertEqual(p.stdout, "", p.describe())
                self.assertLess(took, 20, "refused before any pool is filled")
        # Options are checked before DPDK starts.
        with ixo_rig.rig() as r:
            p = run_program(r, LINK + ["--remote-port", "abc"])
        self.assertNotIn("EAL", p.stderr, p.describe())


@needs_root
class failure_causes(unittest.TestCase):
    """The pool and EAL failure texts have several causes; the one at hand
    is logged before them."""

    def test_too_few_buffers_for_the_cache_is_named_before_the_pool_text(self):
        with ixo_rig.rig(dpdk_set=[("dpdk_num_mbufs", "300"), ("dpdk_mbuf_cache_size", "512")]) as r:
            p = run_program(r, LINK)
        self.assertEqual(p.proc.returncode, 1, p.describe())
        cause = p.stderr.find("Too few buffers for the cache")
        text = p.stderr.find("] Could not allocate RX pktbuf pool")
        self.assertGreaterEqual(cause, 0, p.describe())
        self.assertGreater(text, cause, p.describe())
        self.assertIn("rx_mbuf_pool_0 of 600 buffers", p.stderr)
        self.assertEqual(error_lines(p), ["Error: DPDK: Could not allocate RX pktbuf pool"])

    def test_a_second_primary_of_a_prefix_is_told_who_holds_it(self):
        # Also the rig's clean-up: the refused second rig must leave the
        # first one's files alone, and the first removes them at its exit.
        shared = [("dpdk_file_prefix", "ixo-hardening-%d" % os.getpid())]
        prefix = shared[0][1]
        with ixo_rig.rig(dpdk_set=shared) as first:
            a = program(first, LINK, stdin_open=True)
            try:
                self.assertTrue(a.wait_line("Press any key to quit...", 30), a.describe())
                held = prefix_files(prefix)
                self.assertTrue(any(f.endswith("map_0") for f in held), held)
                # No ports, so no worker CPU to lease: on two CPUs the first
                # rig holds the only one, and the EAL refuses this start anyway.
                with ixo_rig.rig(nports=0, dpdk_set=shared) as second:
                    b = run_program(second, LINK)
                self.assertEqual(b.proc.returncode, 1, b.describe())
                self.assertIn("Process %d is the primary of file prefix \"%s\"" % (a.proc.pid, prefix),
                              b.stderr, b.describe())
                self.assertLess(b.stderr.find("is the primary"), b.stderr.find("] Error with EAL"))
                # Without the log, the Error line still names the holder.
                with ixo_rig.rig(nports=0, dpdk_set=shared) as second:
                    quiet = run_program(second, LINK, env={"IXO_LOG_LEVEL": "off"})
                self.assertEqual(quiet.proc.returncode, 1, quiet.describe())
                self.assertNotIn("] Error with EAL", quiet.stderr, "the log is off")
                errors = error_lines(quiet)
                self.assertEqual(len(errors), 1, quiet.describe())
                self.assertTrue(errors[0].startswith("Error: Error with EAL initialization: rte_eal_init "
                                                     "failed: "), quiet.describe())
                self.assertIn("Process %d is the primary of file prefix \"%s\"" % (a.proc.pid, prefix),
                              errors[0])
                # A secondary process, asked for or become one by "auto", is
                # refused in one line: the transport makes its own pools.
                for eal in ("--no-pci --proc-type=secondary", "--no-pci --proc-type=auto"):
                    with ixo_rig.rig(nports=0, dpdk_set=shared + [("dpdk_eal_args", eal)]) as second:
                        sec = run_program(second, LINK)
                    self.assertEqual(sec.proc.returncode, 1, sec.describe())
                    errors = error_lines(sec)
                    self.assertEqual(len(errors), 1, sec.describe())
                    self.assertTrue(errors[0].startswith(
                        "Error: DPDK: The transport runs as a DPDK primary process only"), sec.describe())
                    self.assertNotIn("already exists", sec.stderr, sec.describe())
                self.assertEqual(prefix_files(prefix), held, "the second rig removed the first's files")
            finally:
                rc = a.finish()
            self.assertEqual(rc, 0, a.describe())
            self.assertEqual(prefix_files(prefix), [], "left behind a clean exit")


def huge_preference_file(path, keys=200000):
    """A preference section of many keys: merging them takes long."""
    with open(path, "w") as f:
        f.write("[use_dpdk=1]\n")
        for i in range(keys):
            f.write("key_%d=%d\n" % (i, i))


def hold_link_down(r, p):
    """Port 1's tap held down while init waits for its link."""
    if not p.wait_stderr("Initializing NIC(1):", 30):
        return False
    end = time.monotonic() + 2
    while time.monotonic() < end:
        r.ip("link", "set", "ixo1", "down")
        time.sleep(0.05)
    return True


@needs_root
class stop_signals(unittest.TestCase):
    """SIGINT, SIGTERM and SIGHUP in every phase. At the key a signal is the
    key (status 0, the whole shutdown). While init reads its preference files
    (a FIFO nobody writes, /dev/zero, a huge file) nothing of DPDK exists yet:
    the program ends at once with 128 + the signal; such files are skipped at
    once now, so with one of them named the signal meets the program at the key. In the link wait and the
    ARP wait of the send attach the wait ends and the program tears down
    (128 + the signal). Before, SIGHUP skipped the teardown, and a signal
    during the preference files waited for their reading to end, or for good."""

    KEY = "Press any key to quit..."
    ARP = "Attaching UDP send link..."
    UP = "while DPDK was brought up"

    # (name, signal, rig arguments, program arguments, preference file:
    # "fifo", "zero", "huge" or None, how to reach the phase: a line to wait
    # for or a function of (rig, program), exit status, the step in the
    # Error line (None: no Error line))
    CASES = [
        ("SIGINT at the key", signal.SIGINT, {}, [], None, KEY, 0, None),
        ("SIGTERM at the key", signal.SIGTERM, {}, [], None, KEY, 0, None),
        ("SIGHUP at the key", signal.SIGHUP, {}, [], None, KEY, 0, None),
        ("SIGINT in the ARP wait", signal.SIGINT, {}, ["--remote-addr", NOBODY], None, ARP, 130,
         "while attaching the UDP send link"),
        ("SIGTERM in the ARP wait", signal.SIGTERM, {}, ["--remote-addr", NOBODY], None, ARP, 143,
         "while attaching the UDP send link"),
        ("SIGHUP in the ARP wait", signal.SIGHUP, {}, ["--remote-addr", NOBODY], None, ARP, 129,
         "while attaching the UDP send link"),
        ("SIGINT in the link wait", signal.SIGINT, dict(dpdk_set=[("dpdk_link_timeout", "60000")]),
         [], None, hold_link_down, 130, UP),
        ("SIGHUP in the link wait", signal.SIGHUP, dict(dpdk_set=[("dpdk_link_timeout", "60000")]),
         [], None, hold_link_down, 129, UP),
        # Preference files are read bounded (regular files of at most 1 MiB):
        # these are skipped at once, so the signal meets the program at the key.
        ("SIGTERM with a FIFO to read", signal.SIGTERM, {}, [], "fifo", KEY, 0, None),
        ("SIGHUP with /dev/zero to read", signal.SIGHUP, {}, [], "zero", KEY, 0, None),
        ("SIGINT with a huge file to read", signal.SIGINT, {}, [], "huge", KEY, 0, None),
    ]

    def test_signals_in_every_phase(self):
        for name, sig, rig_args, extra, prefs, phase, status, step in self.CASES:
            with self.subTest(name):
                with ixo_rig.rig(**rig_args) as r:
                    user_file = os.path.join(r.tmpdir, "xdg", "ixo.conf")
                    if prefs == "fifo":
                        os.mkfifo(user_file)
                    elif prefs == "zero":
                        os.symlink("/dev/zero", user_file)
                    elif prefs == "huge":
                        huge_preference_file(user_file)
                    p = program(r, LINK + extra, stdin_open=True, env={"IXO_LOG_LEVEL": "debug"})
                    try:
                        if callable(phase):
                            self.assertTrue(phase(r, p), p.describe())
                        else:
                            self.assertTrue(p.wait_line(phase, 30), p.describe())
                            time.sleep(0.5)
                        took = p.stop_with(sig)
                    finally:
                        rc = p.finish()
                    left = prefix_files(prefix_of(r))
                self.assertEqual(rc, status, p.describe())
                self.assertLess(took, 2 if step == self.UP else 5, p.describe())
                self.assertEqual(left, [], "the teardown ran, or nothing was there to tear down")
                if prefs:
                    self.assertIn("Skipped user config file " + user_file, p.stderr, p.describe())
                if status == 0:
                    self.assertEqual(p.lines, PHASES_1_2 + phase_3(KERNEL_MAC), p.describe())
                    self.assertEqual(error_lines(p), [], p.describe())
                    continue
                self.assertEqual(error_lines(p), ["Error: Interrupted by %s %s" % (sig.name, step)],
                                 p.describe())
                if step == self.UP:
                    self.assertEqual(p.stdout, "", p.describe())
                else:
                    self.assertEqual(p.lines[-1], phase, p.describe())
                if phase is hold_link_down:
                    self.assertIn("Initialization cancelled while waiting for the links", p.stderr)


@needs_root
class standard_descriptors(unittest.TestCase):
    """Standard input closed or unreadable counts as the key; no descriptor
    of the program's own lands on 0, 1 or 2 (the signal pipe once took a
    closed standard input, and the key wait then waited on it for good).
    A closed standard output is still a report that cannot be written."""

    # (name, redirection in sh, exit status)
    CASES = [
        ("stdin closed", "<&-", 0),
        ("stdin the write end of a pipe", "0>&1", 0),
        ("stderr closed", "2>&-", 0),
        ("stdout closed", ">&-", 1),
    ]

    def test_each(self):
        for name, redirect, status in self.CASES:
            with self.subTest(name):
                with ixo_rig.rig() as r:
                    shell = ["sh", "-c", 'exec "$0" "$@" ' + redirect, PROGRAM] + LINK
                    p = r.run(shell, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    left = prefix_files(prefix_of(r))
                out, err = p.stdout.decode(), p.stderr.decode()
                self.assertEqual(p.returncode, status, err)
                self.assertEqual(left, [])
                if status == 0:
                    self.assertEqual(out.split("\n")[:-1], PHASES_1_2 + phase_3(KERNEL_MAC), err)
                else:
                    self.assertIn("Error: Could not write the report to standard output", err)


@needs_root
class teardown(unittest.TestCase):
    def test_links_left_attached_still_release_the_eal(self):
        # The service holds the link and the link the context: the workers
        # must still stop and the EAL go at exit.
        with ixo_rig.rig() as r:
            p = run_program(r, LINK + ["--no-detach"], env={"IXO_LOG_LEVEL": "info"})
            left = prefix_files(prefix_of(r))
        self.assertEqual(p.proc.returncode, 0, p.describe())
        self.assertEqual(p.lines[-3:], ["Press any key to quit...", "Shutting down I/O service...",
                                        "Shutting down context..."], p.describe())
        self.assertRegex(p.stderr, r"I/O service on lcore \d+ stopped")
        self.assertEqual(left, [], "the EAL was not cleaned up")

    def test_output_that_cannot_be_written_fails_the_run(self):
        # A full disk, and a pipe whose reader has gone: SIGPIPE once ended
        # the program there without the teardown.
        for name in ("/dev/full", "a closed pipe"):
            with self.subTest(name):
                if name == "/dev/full":
                    out = os.open("/dev/full", os.O_WRONLY)
                else:
                    reader, out = os.pipe()
                    os.close(reader)
                try:
                    with ixo_rig.rig() as r:
                        p = r.run([PROGRAM] + LINK, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE, timeout=60)
                        left = prefix_files(prefix_of(r))
                finally:
                    os.close(out)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(b"Error: Could not write the report to standard output", p.stderr)
                self.assertEqual(left, [], "the teardown ran")


class rig_clean_up(unittest.TestCase):
    """remove_dpdk_files leaves a prefix alone while its primary's lock on
    the config is held (fcntl, as the EAL takes it) and any hugepage file
    someone holds (flock); otherwise it removes only that prefix's files.
    (A folder of its own stands in for the hugetlbfs mount: a starting DPDK
    primary deletes every unlocked hugepage file there, of any prefix.)"""

    def test_locks_decide(self):
        prefix = "ixo-hardening"
        with tempfile.TemporaryDirectory() as root:
            huge = os.path.join(root, "huge")
            runtime_root = os.path.join(root, "run")
            os.makedirs(huge)
            runtime = os.path.join(runtime_root, prefix)
            config = os.path.join(runtime, "config")
            segs = [os.path.join(huge, prefix + "map_%d" % i) for i in (0, 1)]
            other = os.path.join(huge, prefix + "xmap_0")  # another prefix's file
            for lock in ("config", "segment", None):
                with self.subTest(lock=lock):
                    os.makedirs(runtime, exist_ok=True)
                    for f in [config, other] + segs:
                        open(f, "a").close()
                    holder = subprocess.Popen(
                        ["/usr/bin/python3", "-c", HOLD, lock or "", config, segs[1]],
                        stdout=subprocess.PIPE)
                    try:
                        self.assertEqual(holder.stdout.readline(), b"held\n")
                        ixo_rig.remove_dpdk_files(prefix, mounts=[huge], runtime_root=runtime_root)
                        kept = [f for f in [config] + segs if os.path.exists(f)]
                    finally:
                        holder.kill()
                        holder.wait()
                        holder.stdout.close()
                    self.assertTrue(os.path.exists(other))
                    if lock == "config":
                        self.assertEqual(kept, [config] + segs)
                    elif lock == "segment":
                        self.assertEqual(kept, [segs[1]])
                    else:
                        self.assertEqual(kept, [])
                    # Unlocked now: all of the prefix goes.
                    ixo_rig.remove_dpdk_files(prefix, mounts=[huge], runtime_root=runtime_root)
                    self.assertEqual(sorted(os.listdir(huge)), [os.path.basename(other)])
                    self.assertFalse(os.path.exists(runtime))


# Holds the lock named by argv[1] as DPDK does: the primary's fcntl write
# lock on the config, or a shared flock on a hugepage segment file.
HOLD = r"""
import fcntl, os, struct, sys, time
kind, config, seg = sys.argv[1:4]
if kind == "config":
    fd = os.open(config, os.O_RDWR)
    fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
elif kind == "segment":
    fd = os.open(seg, os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_SH)
print("held", flush=True)
time.sleep(60)
"""


if __name__ == "__main__":
    unittest.main()
