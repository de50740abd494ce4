"""The transport's telemetry commands, read through DPDK's telemetry socket
of a dpdk_port_test that waits for its key with the link attached."""

import json
import os
import socket
import time
import unittest

from rigtest import PHASE_3_LINK_PORT, PHASES_1_2, ixo_rig, needs_root, phase_3, program

ARGS = ["--args", "use_dpdk=1", "--frame-size", "1458"]
COUNTER_NAMES = {"rx_frames", "rx_delivered", "tx_frames", "arp_received", "arp_replies",
                 "arp_requests", "drop_no_clients", "drop_no_flow", "tx_pool_empty"}


class telemetry_client:
    """One connection to /var/run/dpdk/<prefix>/dpdk_telemetry.v2."""

    def __init__(self, prefix):
        path = os.path.join(ixo_rig.DPDK_RUNTIME_DIR, prefix, "dpdk_telemetry.v2")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.settimeout(5)
        self.sock.connect(path)
        self.info = json.loads(self.sock.recv(16384).decode())

    def query(self, cmd):
        self.sock.send(cmd.encode())
        reply = json.loads(self.sock.recv(self.info["max_output_len"]).decode())
        return reply[cmd.split(",")[0]]

    def close(self):
        self.sock.close()


@needs_root
class telemetry_of_a_running_program(unittest.TestCase):
    def test_services_counters_and_ports(self):
        with ixo_rig.rig(nports=2) as r:
            prefix = r.config.value("use_dpdk=1", "dpdk_file_prefix")
            with program(r, ARGS, stdin_open=True, env={"IXO_LOG_LEVEL": "warning"}) as p:
                self.assertTrue(p.wait_line("Press any key to quit..."), p.describe())
                client = telemetry_client(prefix)
                try:
                    commands = client.query("/")
                    services = client.query("/ixo/services")
                    ports = client.query("/ixo/ports")
                    links = client.query("/ixo/links")
                    port_info = [client.query("/ixo/port,%d" % i) for i in ports]
                    counters = {lc: client.query("/ixo/counters,%d" % lc)
                                for lc in services["lcores"]}
                    bad = [client.query(c) for c in
                           ("/ixo/port,7", "/ixo/port,x", "/ixo/port", "/ixo/counters,999",
                            "/ixo/counters,-1", "/ixo/counters")]
                finally:
                    client.close()
                rc = p.finish()
        self.assertEqual(rc, 0, p.describe())
        self.assertEqual(p.lines, PHASES_1_2 + phase_3(r.ports[1].kernel_mac.upper()))

        for cmd in ("/ixo/services", "/ixo/counters", "/ixo/ports", "/ixo/port", "/ixo/links"):
            self.assertIn(cmd, commands)
        self.assertEqual(ports, [0, 1])
        served = sorted(pid for lc in services["lcores"] for pid in services["%d/ports" % lc])
        self.assertEqual(served, [0, 1], services)
        for lc in services["lcores"]:
            self.assertEqual(services["%d/state" % lc], "running")
            self.assertTrue(COUNTER_NAMES <= set(counters[lc]), counters[lc])
        # The attach asked the kernel for its MAC on port 1 and learned it.
        lc1 = port_info[1]["lcore"]
        self.assertIn(lc1, services["lcores"])
        self.assertGreaterEqual(counters[lc1]["arp_requests"], 1)
        self.assertGreaterEqual(counters[lc1]["arp_received"], 1)
        for i, info in enumerate(port_info):
            port = r.ports[i]
            self.assertEqual(info["port_id"], i)
            self.assertEqual((info["ipv4"], info["prefix_len"], info["mac"]),
                             (port.ipv4, port.prefix_len, port.mac), info)
            self.assertEqual((info["mtu"], info["link"]), (1500, "up"), info)
            # The driver's own drops: none on an idle tap.
            self.assertEqual((info["imissed"], info["rx_nombuf"], info["oerrors"]), (0, 0, 0), info)
            self.assertEqual((info["ip_cksum"], info["link_events"]), ("offloaded", "interrupt"), info)
        self.assertGreaterEqual(port_info[1]["arp_cache_entries"], 1, port_info[1])
        self.assertEqual(bad, [None] * len(bad), "parameters that name nothing answer null")
        # The self-test attaches both sides of one link on port 1, no client.
        self.assertEqual((links["links"], links["shown"]), (2, 2), links)
        sides = sorted(links["%d/side" % i] for i in range(2))
        self.assertEqual(sides, ["recv", "send"], links)
        for i in range(2):
            self.assertEqual((links["%d/port" % i], links["%d/lcore" % i]), (1, lc1), links)
            self.assertEqual(links["%d/local" % i], "%s:%d" % (r.ports[1].ipv4, PHASE_3_LINK_PORT))
            self.assertEqual(links["%d/remote" % i], "192.168.10.2:49600")
            self.assertEqual((links["%d/clients" % i], links["%d/frames_in_use" % i]), (0, 0))


@needs_root
class telemetry_of_a_veth_port(unittest.TestCase):
    def test_mtu_is_what_the_port_carries_as_its_kernel_interface_changes(self):
        # af_packet reports MTU 1500 to ethdev; the port carries its kernel
        # interface's, and the program's report and telemetry say that one.
        with ixo_rig.rig(nports=2, kind="veth") as r:
            prefix = r.config.value("use_dpdk=1", "dpdk_file_prefix")
            with program(r, ["--args", "use_dpdk=1"], stdin_open=True) as p:
                self.assertTrue(p.wait_line("Press any key to quit..."), p.describe())
                client = telemetry_client(prefix)
                try:
                    def port_once_mtu(mtu):
                        # The kernel's notice reaches the port within
                        # milliseconds; telemetry may ask sooner.
                        deadline = time.monotonic() + 1
                        while True:
                            info = client.query("/ixo/port,0")
                            if info["mtu"] == mtu or time.monotonic() > deadline:
                                return info
                            time.sleep(0.01)

                    before = client.query("/ixo/port,0")
                    r.ip("link", "set", "dev", "ixo0", "mtu", "8500")
                    lowered = port_once_mtu(8500)
                    r.ip("link", "set", "dev", "ixo0", "mtu", "9000")
                    restored = port_once_mtu(9000)
                finally:
                    client.close()
                rc = p.finish()
        self.assertEqual(rc, 0, p.describe())
        self.assertEqual(p.lines[0], "Port 0 MTU: 9000")
        fields = ("mtu", "mtu_requested", "kernel_iface", "kernel_iface_state")
        self.assertEqual([before[f] for f in fields], [9000, 9000, "ixo0", "up"], before)
        self.assertEqual(lowered["mtu"], 8500, lowered)
        self.assertEqual(restored["mtu"], 9000, restored)
        self.assertIn("[WARNING] [DPDK] Port 0: kernel interface ixo0 now has MTU 8500: the port "
                      "carries MTU 8500, and send frames of more than 8458 bytes are refused", p.stderr)


if __name__ == "__main__":
    unittest.main()
