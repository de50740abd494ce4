"""The program's third phase against the kernel as the remote device: the
whole run, ARP on the wire (dissected by scapy), the drops of datagrams that
find no client, and malformed frames injected from the kernel side."""

import contextlib
import socket
import struct
import time
import unittest

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import ARP, Dot1Q, Ether
from scapy.layers.inet6 import IPv6

from rigtest import (PHASE_3_LINK_PORT, PHASES_1_2, capture, ixo_rig, needs_root, phase_3,
                     program, raw_sender)

PORT = ixo_rig.port_spec(1)  # the port phase 3 uses, and its kernel end
ARGS = ["--args", "use_dpdk=1", "--frame-size", "1458"]
EXPECTED = PHASES_1_2 + phase_3(PORT.kernel_mac.upper())
ZERO_MAC = "00:00:00:00:00:00"


def arp_of(data):
    f = Ether(data)
    return f if ARP in f else None


def assert_arp_frame(test, data, op, eth_dst, target_mac, target_ip):
    """A frame the port sent, field by field as the port's ARP frames are laid out."""
    test.assertEqual(len(data), 42, "ARP frames are 42 bytes, no padding")
    f = Ether(data)
    a = f[ARP]
    test.assertEqual((f.dst, f.src, f.type), (eth_dst, PORT.mac, 0x0806))
    test.assertEqual((a.hwtype, a.ptype, a.hwlen, a.plen, a.op), (1, 0x0800, 6, 4, op))
    test.assertEqual((a.hwsrc, a.psrc), (PORT.mac, PORT.ipv4))
    test.assertEqual((a.hwdst, a.pdst), (target_mac, target_ip))


@needs_root
class whole_run(unittest.TestCase):
    def test_all_three_phases_with_stdin_closed(self):
        with ixo_rig.rig() as r:
            cap = capture(r)
            try:
                p = program(r, ARGS)
                rc = p.finish()
                time.sleep(0.2)
            finally:
                cap.close()
        self.assertEqual(p.lines, EXPECTED, p.describe())
        self.assertEqual(rc, 0, p.describe())
        sent = cap.from_port(PORT.iface)
        requests = [d for d in sent if arp_of(d) and arp_of(d)[ARP].op == 1]
        self.assertEqual(len(requests), 1, "the kernel answers the first request")
        assert_arp_frame(self, requests[0], 1, "ff:ff:ff:ff:ff:ff", ZERO_MAC, PORT.kernel_ipv4)
        self.assertEqual([d for d in sent if not arp_of(d)], [], "phase 3 sends no datagram")


@needs_root
class while_waiting_for_the_key(unittest.TestCase):
    """The program holds at "Press any key to quit..." with stdin open."""

    @contextlib.contextmanager
    def waiting_program(self):
        with ixo_rig.rig() as r:
            cap = capture(r)
            p = program(r, ARGS, stdin_open=True, env={"IXO_LOG_LEVEL": "warning"})
            try:
                self.assertTrue(p.wait_line("Press any key to quit..."), p.describe())
                self.assertTrue(r.wait_ready(10, p), "kernel side not configured")
                yield r, p, cap
                rc = p.finish()
                self.assertEqual(p.lines, EXPECTED, p.describe())
                self.assertEqual(rc, 0, p.describe())
            finally:
                if p.proc.poll() is None:
                    p.proc.kill()
                    p.proc.wait()
                cap.close()

    def udp_to_port(self, r, addr, port):
        s = r.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.sendto(b"datagram from the kernel", (addr, port))
        finally:
            s.close()

    def test_kernel_arp_request_is_answered(self):
        with self.waiting_program() as (r, p, cap):
            # The kernel learned the port from its ARP request during the
            # attach; forget it, so that sending makes the kernel ask.
            r.ip("neigh", "flush", "dev", PORT.peer_iface)
            self.udp_to_port(r, PORT.ipv4, 9)
            reply = cap.wait_for(lambda i, d: i == PORT.iface and arp_of(d) is not None
                                 and arp_of(d)[ARP].op == 2)
            self.assertIsNotNone(reply, "no ARP reply from the port\n" + p.describe())
            assert_arp_frame(self, reply, 2, PORT.kernel_mac, PORT.kernel_mac, PORT.kernel_ipv4)
            neigh = r.ip("neigh", "show", PORT.ipv4, "dev", PORT.peer_iface)
            self.assertIn("lladdr " + PORT.mac, neigh)

    def test_datagrams_without_a_client_are_dropped(self):
        cases = [
            ("the link's local port", PORT.ipv4, PHASE_3_LINK_PORT, "Dropping packet: No xports for link"),
            ("a port without a link", PORT.ipv4, 5000, "Dropping packet: No link entry in rx table"),
            ("subnet broadcast to the link's port", "192.168.10.255", PHASE_3_LINK_PORT,
             "Dropping packet: No xports for link"),
        ]
        with self.waiting_program() as (r, p, cap):
            for name, addr, port, text in cases:
                with self.subTest(name):
                    before = p.stderr.count(text)
                    self.udp_to_port(r, addr, port)
                    self.assertTrue(p.wait_for(lambda q: q.stderr.count(text) > before, 10),
                                    "%s not logged\n%s" % (text, p.describe()))

    def test_malformed_frames_leave_the_worker_running(self):
        eth = Ether(dst=PORT.mac, src=PORT.kernel_mac)
        udp = eth / IP(src=PORT.kernel_ipv4, dst=PORT.ipv4) / UDP(sport=4000, dport=PHASE_3_LINK_PORT) / (b"x" * 32)
        arp_req = eth / ARP(op=1, hwsrc=PORT.kernel_mac, psrc=PORT.kernel_ipv4, pdst=PORT.ipv4)
        good_udp = bytes(udp)
        ip_off = 14

        def patched(frame, offset, fmt, value, fix_ip_checksum=True):
            b = bytearray(frame)
            struct.pack_into(fmt, b, offset, value)
            if fix_ip_checksum:
                ihl = (b[ip_off] & 0x0F) * 4
                struct.pack_into("!H", b, ip_off + 10, 0)
                hdr = bytes(b[ip_off:ip_off + max(ihl, 20)])
                s = sum(struct.unpack("!%dH" % (len(hdr) // 2), hdr))
                s = (s & 0xFFFF) + (s >> 16)
                s = (s & 0xFFFF) + (s >> 16)
                struct.pack_into("!H", b, ip_off + 10, ~s & 0xFFFF)
            return bytes(b)

        frames = [
            ("Ethernet header only, IPv4 type", bytes(eth)[:12] + b"\x08\x00"),
            ("Ethernet header only, ARP type", bytes(eth)[:12] + b"\x08\x06"),
            ("ARP request one byte short", bytes(arp_req)[:41]),
            ("ARP header cut after the opcode", bytes(arp_req)[:22]),
            ("IPv4 header cut at 10 bytes", good_udp[:ip_off + 10]),
            ("UDP header cut at 4 bytes", good_udp[:ip_off + 20 + 4]),
            ("IPv4 header length 60 in a short frame", patched(good_udp[:ip_off + 28], ip_off, "!B", 0x4F)),
            ("IPv4 header length below 20", patched(good_udp, ip_off, "!B", 0x42)),
            ("IPv4 total length beyond the frame", patched(good_udp, ip_off + 2, "!H", 1400)),
            ("UDP length beyond the frame", patched(good_udp, ip_off + 24, "!H", 1400, False)),
            ("UDP length below 8", patched(good_udp, ip_off + 24, "!H", 3, False)),
            ("IPv4 fragment", patched(good_udp, ip_off + 6, "!H", 0x2000)),
            ("IPv4 bad header checksum", patched(good_udp, ip_off + 10, "!H", 0x1234, False)),
            ("VLAN tag", bytes(Ether(dst=PORT.mac, src=PORT.kernel_mac) / Dot1Q(vlan=5) / IP(dst=PORT.ipv4) / UDP())),
            ("IPv6", bytes(Ether(dst=PORT.mac, src=PORT.kernel_mac) / IPv6() / UDP())),
        ]
        with self.waiting_program() as (r, p, cap):
            tx = raw_sender(r, PORT.iface)
            try:
                for name, frame in frames:
                    tx.send(frame)
                time.sleep(0.2)
                self.assertIsNone(p.proc.poll(), "the program ended\n" + p.describe())
                # The worker still answers: an ARP request from a new host.
                probe_mac, probe_ip = "02:0c:0d:00:00:77", "192.168.10.77"
                tx.send(bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=probe_mac) /
                              ARP(op=1, hwsrc=probe_mac, psrc=probe_ip, pdst=PORT.ipv4)))
                reply = cap.wait_for(lambda i, d: arp_of(d) is not None and arp_of(d)[ARP].op == 2
                                     and arp_of(d)[ARP].pdst == probe_ip)
            finally:
                tx.close()
            self.assertIsNotNone(reply, "no ARP reply after the malformed frames\n" + p.describe())
            assert_arp_frame(self, reply, 2, probe_mac, probe_mac, probe_ip)
            self.assertIn("RX packet has bad IP cksum", p.stderr)


if __name__ == "__main__":
    unittest.main()
