#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets:
 - corpus/rx: valid ARP and UDP frames for a port at 192.168.10.1/24, and a
   few near misses, each behind rx_fuzz's 6-byte port header;
 - corpus/arp_cache: step sequences for arp_cache_fuzz (a flood filling the
   cache, resolutions that need room, pinned and waited-on entries, claims
   refuted or moved, an entry in use gone stale, ageing, other subnets).
Run with Debian's python3 (python3-scapy):
    tests/fuzz/make_seeds.py [DIR]   (default tests/fuzz/corpus)
"""
import os
import socket
import struct
import sys

from scapy.layers.inet import ICMP, IP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import ARP, Dot1Q, Ether
from scapy.packet import Padding

PORT_MAC = "02:00:00:00:00:01"
PEER_MAC = "02:0c:0d:00:00:02"
PORT_IP = "192.168.10.1"
PEER_IP = "192.168.10.2"

# Checksum states of byte 0: IPv4 in bits 0-1, UDP in bits 3-4; and the
# port-from-input flag (bit 2).
UNKNOWN, GOOD, BAD, NONE = 0, 1, 2, 3
OWN_PORT = 4


def l4(state):
    return state << 3


def port_hdr(flags=GOOD, prefix=24, addr=PORT_IP):
    return bytes([flags, (prefix - 1) % 32]) + socket.inet_aton(addr)


def udp(dst=PORT_IP, dport=49600, payload=b"seed", udp_len=None, chksum=None, **ip):
    return Ether(src=PEER_MAC, dst=PORT_MAC) / IP(src=PEER_IP, dst=dst, **ip) / \
        UDP(sport=49601, dport=dport, len=udp_len, chksum=chksum) / payload


def arp(op, psrc, pdst, hwsrc=PEER_MAC, hwdst="00:00:00:00:00:00", edst="ff:ff:ff:ff:ff:ff"):
    return Ether(src=hwsrc, dst=edst) / ARP(op=op, hwsrc=hwsrc, psrc=psrc, hwdst=hwdst, pdst=pdst)


def seeds():
    yield "arp_request_for_port", port_hdr(), arp(1, PEER_IP, PORT_IP)
    yield "arp_request_for_other", port_hdr(), arp(1, PEER_IP, "192.168.10.9")
    yield "arp_reply_to_port", port_hdr(), arp(2, PEER_IP, PORT_IP, hwdst=PORT_MAC, edst=PORT_MAC)
    yield "arp_gratuitous", port_hdr(), arp(1, PEER_IP, PEER_IP)
    yield "arp_padded_60", port_hdr(), arp(1, PEER_IP, PORT_IP) / Padding(b"\0" * 18)
    yield "udp_to_port", port_hdr(), udp()
    yield "udp_unknown_cksum", port_hdr(UNKNOWN), udp()
    yield "udp_empty", port_hdr(), udp(payload=b"")
    yield "udp_full_tap_frame", port_hdr(), udp(payload=bytes(range(256)) * 5 + bytes(178))
    yield "udp_to_broadcast", port_hdr(), udp(dst="192.168.10.255")
    yield "udp_to_other_host", port_hdr(), udp(dst="192.168.10.7")
    yield "udp_fragment", port_hdr(), udp(flags="MF")
    yield "udp_ip_options", port_hdr(), udp(options=b"\x01\x01\x01\x00")
    yield "udp_bad_cksum", port_hdr(BAD), udp()
    yield "udp_missing_cksum", port_hdr(NONE), udp()
    yield "udp_padded", port_hdr(), udp(payload=b"x") / Padding(b"\0" * 17)
    yield "udp_l4_good", port_hdr(GOOD | l4(GOOD)), udp(payload=b"l4")
    yield "udp_l4_bad", port_hdr(GOOD | l4(BAD)), udp(payload=b"l4", chksum=0x1234)
    yield "udp_l4_bad_no_cksum", port_hdr(GOOD | l4(BAD)), udp(payload=b"l4", chksum=0)
    yield "udp_l4_none", port_hdr(GOOD | l4(NONE)), udp(payload=b"l4")
    yield "ip_version_6", port_hdr(UNKNOWN), udp(version=6)
    yield "ip_total_length_beyond_frame", port_hdr(UNKNOWN), udp(len=200)
    yield "ip_total_length_below_header", port_hdr(UNKNOWN), udp(len=12)
    yield "ip_header_length_below_20", port_hdr(UNKNOWN), udp(ihl=4)
    yield "udp_length_into_padding", port_hdr(), \
        udp(payload=b"x", udp_len=8 + 1 + 17) / Padding(b"\0" * 17)
    yield "udp_other_port", port_hdr(GOOD | OWN_PORT, 16, "10.1.2.3"), udp(dst="10.1.255.255")
    yield "icmp_echo", port_hdr(), Ether(src=PEER_MAC, dst=PORT_MAC) / \
        IP(src=PEER_IP, dst=PORT_IP) / ICMP()
    yield "vlan_udp", port_hdr(), Ether(src=PEER_MAC, dst=PORT_MAC) / Dot1Q(vlan=5) / \
        IP(src=PEER_IP, dst=PORT_IP) / UDP(sport=1, dport=49600) / b"v"
    yield "ipv6_udp", port_hdr(), Ether(src=PEER_MAC, dst=PORT_MAC) / IPv6() / \
        UDP(sport=1, dport=49600) / b"6"
    yield "udp_limited_broadcast", port_hdr(), \
        Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") / IP(src=PEER_IP, dst="255.255.255.255") / \
        UDP(sport=49601, dport=49600) / b"all"
    yield "udp_foreign_mac", port_hdr(), \
        Ether(src=PEER_MAC, dst="02:0c:0d:00:00:07") / IP(src=PEER_IP, dst=PORT_IP) / \
        UDP(sport=49601, dport=49600) / b"other"
    yield "udp_multicast_mac", port_hdr(), \
        Ether(src=PEER_MAC, dst="01:00:5e:00:00:01") / IP(src=PEER_IP, dst=PORT_IP) / \
        UDP(sport=49601, dport=49600) / b"group"
    yield "arp_reply_foreign_mac", port_hdr(), \
        arp(2, PEER_IP, "192.168.10.9", hwdst="02:0c:0d:00:00:09", edst="02:0c:0d:00:00:09")


# arp_cache_fuzz steps: operation, host, argument; the operation plus 4 x n
# advances the clock by n quarters of the lock time (the clock ticks after
# every step). Host 15 is the port; host bit 0x10 puts a host outside its
# subnet. Unpinning a host never pinned (IDLE) only lets time pass.
FRAME, RESOLVE, PIN, UNPIN = 0, 1, 2, 3
HALF_LOCK = 4 * 2
PORT_HOST = 15
AWAY = 0x10
IDLE_HOST = 9


def later(op, quarters):
    return op + 4 * quarters


def cache_seeds():
    yield "flood_beyond_bound", bytes([3]) + bytes(b for h in range(12) for b in (FRAME, h, h + 1))
    yield "resolve_needs_room", bytes([1]) + bytes([FRAME, 1, 9, RESOLVE, 2, 0, RESOLVE, 3, 0])
    yield "pinned_and_waited_stay", bytes([1]) + bytes(
        [PIN, 1, 0, FRAME, 1, 5, RESOLVE, 2, 0, RESOLVE, 3, 0, FRAME, 2, 7, UNPIN, 1, 0, RESOLVE, 4, 0])
    yield "answer_then_update", bytes([7]) + bytes(
        [RESOLVE, 5, 0, RESOLVE, 5, 0, FRAME, 5, 3, RESOLVE, 5, 0, FRAME, 5, 4])
    # A request teaches MAC 3; MAC 5 half a lock time later is ignored, a
    # lock time later put to MAC 3, which stays silent: taken 0.5 s later;
    # the pin hands over the MAC in force.
    yield "peer_moves_after_lock", bytes([7]) + bytes(
        [FRAME, 1, 3, PIN, 1, 0, FRAME + HALF_LOCK, 1, 5, FRAME + HALF_LOCK, 1, 5,
         later(UNPIN, 2), IDLE_HOST, 0, PIN, 1, 0])
    # A claim the old MAC answers (refuted), a second one within the second
    # after (refuted at once), a third later that the old MAC leaves unanswered.
    yield "claim_refuted_then_moved", bytes([7]) + bytes(
        [FRAME, 1, 3, PIN, 1, 0, later(FRAME, 8), 1, 5, FRAME, 1, 3, FRAME, 1, 6,
         later(FRAME, 5), 1, 5, later(UNPIN, 2), IDLE_HOST, 0])
    # An entry in use left silent: probed after the reachable time, three
    # times, then asked by broadcast, whose answer (MAC 7) it takes.
    yield "in_use_goes_stale", bytes([7]) + bytes(
        [FRAME, 2, 3, PIN, 2, 0, later(UNPIN, 16), IDLE_HOST, 0, later(UNPIN, 2), IDLE_HOST, 0,
         later(UNPIN, 2), IDLE_HOST, 0, later(UNPIN, 2), IDLE_HOST, 0, FRAME, 2, 7])
    # An entry nobody uses ages out after the stale time.
    yield "unused_ages_out", bytes([7]) + bytes([FRAME, 4, 3, later(UNPIN, 33), IDLE_HOST, 0])
    # A host outside the subnet: its requests teach nothing, a reply
    # completes the resolution the port asked for.
    yield "other_subnet", bytes([7]) + bytes(
        [FRAME, AWAY | 2, 3, RESOLVE, AWAY | 2, 0, FRAME, AWAY | 2, 4, FRAME, AWAY | 2, 5])
    # Unsolicited replies (even arguments) for a host without entry, then
    # frames claiming the port's address, before and after a resolution of it.
    yield "forged_replies_and_conflict", bytes([7]) + bytes(
        [FRAME, 2, 0xee, FRAME, 2, 0xee, FRAME, 2, 0xee, FRAME, PORT_HOST, 7,
         RESOLVE, PORT_HOST, 0, FRAME, PORT_HOST, 9, FRAME, 3, 0xfe])


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    for name, data in cache_seeds():
        os.makedirs(os.path.join(top, "arp_cache"), exist_ok=True)
        with open(os.path.join(top, "arp_cache", name), "wb") as f:
            f.write(data)
    out = os.path.join(top, "rx")
    os.makedirs(out, exist_ok=True)
    for name, hdr, frame in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(hdr + bytes(frame))
    # The UDP length field says more than the frame holds.
    frame = bytearray(bytes(udp()))
    struct.pack_into("!H", frame, 38, 200)
    with open(os.path.join(out, "udp_length_beyond_frame"), "wb") as f:
        f.write(port_hdr() + bytes(frame))


if __name__ == "__main__":
    main()
