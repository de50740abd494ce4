"""Configuration mistakes the program names instead of passing over: a
mistyped key, a preference file the INI reader refuses, and no DPDK section
selected at all."""

import unittest

from rigtest import PHASES_1_2, ixo_rig, needs_root, run_program

NO_DEVICES = "No available DPDK devices (ports) found!"
NO_SECTION = "No DPDK preference section was selected"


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
