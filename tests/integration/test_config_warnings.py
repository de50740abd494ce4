"""Configuration mistakes the program names instead of passing over: a
mistyped key, a preference file the INI reader refuses, a preference file that
is no file to read, a NIC section that matches no NIC, and no DPDK section
selected at all."""

import os
import shutil
import tempfile
import time
import unittest

from rigtest import PHASES_1_2, ixo_rig, needs_root, run_program

NO_DEVICES = "No available DPDK devices (ports) found!"
NO_SECTION = "No DPDK preference section was selected"


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


@needs_root
class configuration_warnings(unittest.TestCase):
    def test_mistyped_key_is_named_with_the_nearest_known_one(self):
        with ixo_rig.rig(nports=2) as r:
            p = run_program(r, ["--args", "use_dpdk=1,dpdk_mut=1500", "--frame-size", "1458"])
        self.assertEqual(p.proc.returncode, 0, p.describe())
        self.assertEqual(p.lines[:len(PHASES_1_2)], PHASES_1_2)
        self.assertIn("[WARNING] [PREFS] Unknown setting dpdk_mut=1500 is ignored; "
                      "did you mean dpdk_mtu?", p.stderr)
        self.assertNotIn(NO_SECTION, p.stderr)

    def test_skipped_file_and_no_section_are_explained_before_the_error(self):
        # A second [use_dpdk=1] header makes the whole file invalid.
        with ixo_rig.rig(nports=2, append=["[use_dpdk=1]", "dpdk_mtu=1500"]) as r:
            conf = r.config_path
            p = run_program(r, ["--args", "use_dpdk=1"])
        self.assertEqual(p.proc.returncode, 1, p.describe())
        self.assertIn("[WARNING] [PREFS] Skipped ENV config file %s: duplicate section name at "
                      "line " % conf, p.stderr)
        err = p.stderr
        self.assertIn(NO_DEVICES, err)
        explained = "skipped: %s (ENV) line " % conf
        self.assertIn(explained, err)
        self.assertIn(NO_SECTION + " (use_dpdk=1 names no section)", err)
        self.assertLess(err.rindex(NO_SECTION), err.index("[ERROR] [DPDK] " + NO_DEVICES),
                        "the explanation comes first")

    def test_odd_user_files_are_skipped_without_a_stall(self):
        # The per-user file is a FIFO nobody writes, /dev/zero, a directory, or
        # 200 000 keys (2 MB, over the limit): each is skipped at once with
        # its reason, and the run goes on with the rig's own file.
        big = "[use_dpdk=1]\n" + "".join("key%06d=1\n" % i for i in range(200000))
        cases = [
            ("FIFO", lambda path: os.mkfifo(path), "not a regular file (a FIFO)"),
            ("/dev/zero", lambda path: os.symlink("/dev/zero", path),
             "not a regular file (a character device)"),
            ("directory", lambda path: os.mkdir(path), "not a regular file (a directory)"),
            ("200 000 keys", lambda path: write_file(path, big),
             "larger than the 1 MiB a preference file may hold (%d bytes)" % len(big)),
        ]
        with ixo_rig.rig(nports=2) as r:
            for name, make, why in cases:
                with self.subTest(name):
                    home = tempfile.mkdtemp(prefix="ixo-xdg-")
                    try:
                        path = os.path.join(home, "ixo.conf")
                        make(path)
                        # A run takes about a second; the timeout ends one
                        # that waits on the FIFO or reads /dev/zero without end.
                        start = time.monotonic()
                        p = run_program(r, ["--args", "use_dpdk=1", "--frame-size", "1458"],
                                        env={"XDG_CONFIG_HOME": home}, timeout=15)
                        took = time.monotonic() - start
                    finally:
                        shutil.rmtree(home)
                    self.assertEqual(p.proc.returncode, 0, p.describe())
                    self.assertEqual(p.lines[:len(PHASES_1_2)], PHASES_1_2)
                    self.assertIn("[WARNING] [PREFS] Skipped user config file %s: %s; none of "
                                  "its settings apply" % (path, why), p.stderr)
                    self.assertLess(took, 10, "the run took %.1f s" % took)

    def test_nic_section_matching_no_nic_names_the_macs(self):
        # Upper-case letters: the section name is compared with the NIC's MAC
        # as the system writes it, in lower case.
        with ixo_rig.rig(nports=2, append=["[dpdk_mac=02:0A:0B:00:00:01]", "dpdk_num_desc=512"]) as r:
            p = run_program(r, ["--args", "use_dpdk=1", "--frame-size", "1458"])
            macs = ", ".join(port.mac for port in r.ports)
        self.assertEqual(p.proc.returncode, 0, p.describe())
        self.assertIn("[WARNING] [PREFS] Preference section [dpdk_mac=02:0A:0B:00:00:01] matches "
                      "no NIC; the NICs' dpdk_mac values: %s; section names must match exactly: "
                      "[dpdk_mac=02:0a:0b:00:00:01] would" % macs, p.stderr)

    def test_no_use_dpdk_is_explained(self):
        with ixo_rig.rig(nports=2) as r:
            prefix = r.name + "-defaults"
            p = run_program(r, ["--args", "dpdk_file_prefix=%s,dpdk_eal_args=--no-pci" % prefix])
            ixo_rig.remove_dpdk_files(prefix)
        self.assertEqual(p.proc.returncode, 1, p.describe())
        self.assertIn(NO_SECTION + " (no use_dpdk in the arguments)", p.stderr)
        self.assertIn("Preference files read: %s (ENV)" % r.config_path, p.stderr)
        self.assertIn("Error: " + NO_DEVICES, p.stderr)


if __name__ == "__main__":
    unittest.main()
