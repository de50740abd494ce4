"""Test rig: DPDK tap ports in a private network namespace, the kernel as peer.

A rig creates a network namespace of its own, writes a preference file that
names tap ports with fixed MACs, makes the taps and gives the kernel an end
on each (a macvlan with the peer's MAC and address, see kernel_side), runs
commands inside the namespace with IXO_CONFIG_FILE naming that file, and
deletes the namespace and the file whatever happens. Worker lcores get CPUs of their own through an exclusive lease, so
several rigs can run at once without two busy-polling lcores on one CPU.

Used by the command-line front end `ixo-rig` and by the integration tests,
which import this module. Python standard library only.
"""

import ctypes
import fcntl
import json
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

NETNS_DIR = "/run/netns"
DPDK_RUNTIME_DIR = "/var/run/dpdk"
LEASE_DIR = "/run/ixo-rig"
NS_PREFIX = "ixo-rig-"
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1

# Generous: the tap's link is up once the kernel has the tap running, up to
# about a second after the device starts (the kernel's link watch runs at
# most once a second), and a loaded CI machine may be slower still.
DEFAULT_LINK_TIMEOUT_MS = 10000
# Fallback polling period of the kernel-side configurator; netlink link
# events wake it sooner.
POLL_PERIOD_S = 0.05
# How long a command gets to end after a forwarded signal before it is killed.
KILL_GRACE_S = 10.0
# How long the clean-up waits for hugepage files held by a process that is
# still dying; one held longer (a secondary process) is left alone.
HELD_SEGMENT_WAIT_S = 5.0

_libc = ctypes.CDLL(None, use_errno=True)


def _log(verbose, msg):
    if verbose:
        sys.stderr.write("ixo-rig: %s\n" % msg)
        sys.stderr.flush()


# Port kinds. "tap": the tap driver (MTU 1500, checksum offloads, link-state
# interrupts). "veth": a veth pair per port at MTU 9000 driven by af_packet,
# which has no checksum offloads and reports its link always up.
PORT_KINDS = ("tap", "veth")
VETH_MTU = 9000
# af_packet's ring: every slot of framesz bytes holds an Ethernet frame of
# framesz - 32 bytes out and framesz - 66 in (longer ones are lost or cut
# short), and blocksz is a multiple of framesz and of 4096. 9216 holds the
# 9014-byte frames of MTU 9000 both ways (8958-byte link frames); the
# transport sizes its receive buffers to the slots.
AF_PACKET_ARGS = "framesz=9216,blocksz=36864,framecnt=512"


class port_spec:
    """Fixed layout of rig port `index`: the DPDK side and its kernel peer."""

    def __init__(self, index, kind="tap"):
        if kind not in PORT_KINDS:
            raise ValueError("ixo-rig: port kind must be one of %s, not %r"
                             % (", ".join(PORT_KINDS), kind))
        self.index = index
        self.kind = kind
        n = index + 1
        # Port 0 on 192.168.20.0/24; port 1 on 192.168.10.0/24, whose kernel
        # side 192.168.10.2 is the program's remote device; more ports above.
        subnet = {0: 20, 1: 10}.get(index, 20 + 10 * index)
        # The driver's interface: the tap, or the veth end af_packet uses.
        self.iface = "ixo%d" % index
        # The kernel's end: a macvlan on the tap (see kernel_side), or the
        # other end of the veth pair.
        self.peer_iface = "peer%d" % index
        self.vdev_name = ("net_tap%d" if kind == "tap" else "net_af_packet%d") % index
        self.mac = "02:0a:0b:00:00:%02x" % n
        self.kernel_mac = "02:0c:0d:00:00:%02x" % n
        self.ipv4 = "192.168.%d.1" % subnet
        self.kernel_ipv4 = "192.168.%d.2" % subnet
        self.prefix_len = 24

    @property
    def vdev(self):
        if self.kind == "veth":  # the port's MAC is the veth end's
            return "%s,iface=%s,%s" % (self.vdev_name, self.iface, AF_PACKET_ARGS)
        return "%s,iface=%s,mac=%s" % (self.vdev_name, self.iface, self.mac)

    @property
    def section(self):
        return "dpdk_mac=%s" % self.mac

    def as_dict(self):
        return {
            "index": self.index, "kind": self.kind, "iface": self.iface,
            "peer_iface": self.peer_iface,
            "vdev": self.vdev,
            "mac": self.mac, "kernel_mac": self.kernel_mac,
            "ipv4": self.ipv4, "kernel_ipv4": self.kernel_ipv4,
            "prefix_len": self.prefix_len,
        }


def allowed_cpus():
    return sorted(os.sched_getaffinity(0))


def default_workers(nports, cpus):
    """Worker lcores a rig wants: one per port, but one for all on 2 CPUs."""
    if nports == 0:
        return 0
    if len(cpus) <= 2:
        return 1
    return min(nports, len(cpus) - 1)


def lease_candidates(cpus):
    """CPUs worker lcores may lease: all but the first, which is left to the
    main lcores, the kernel side and the tests (on 1 CPU everything shares)."""
    return cpus[1:] if len(cpus) > 1 else list(cpus)


class cpu_lease:
    """Exclusive flock leases on /run/ixo-rig/cpu<N>.lock, one per worker CPU.

    Takes all CPUs it needs or none (no hold-and-wait, so rigs never
    deadlock each other) and retries until enough are free.
    """

    def __init__(self, count, candidates, verbose=False, lease_dir=LEASE_DIR):
        self.count = count
        self.candidates = list(candidates)
        self.verbose = verbose
        self.lease_dir = lease_dir
        self.cpus = []
        self._fds = []

    def acquire(self, deadline=None):
        if self.count == 0:
            return []
        if self.count > len(self.candidates):
            raise RuntimeError("ixo-rig: %d worker CPUs wanted, only %d can be leased"
                               % (self.count, len(self.candidates)))
        os.makedirs(self.lease_dir, exist_ok=True)
        waited = False
        while True:
            order = list(self.candidates)
            random.shuffle(order)  # spread rigs over the CPUs
            for cpu in order:
                path = os.path.join(self.lease_dir, "cpu%d.lock" % cpu)
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    os.close(fd)
                    continue
                self._fds.append(fd)
                self.cpus.append(cpu)
                if len(self.cpus) == self.count:
                    self.cpus.sort()
                    _log(self.verbose, "leased CPUs %s" % self.cpus)
                    return self.cpus
            self.release()
            if deadline is not None and time.monotonic() > deadline:
                raise TimeoutError("ixo-rig: no free CPU lease")
            if not waited:
                _log(self.verbose, "waiting for %d free CPU(s)" % self.count)
                waited = True
            time.sleep(0.1 + random.random() * 0.2)

    def release(self):
        for fd in self._fds:
            os.close(fd)  # closing drops the flock
        self._fds = []
        self.cpus = []


class rig_config:
    """The preference file of a rig, section by section, in file order."""

    def __init__(self, nports=2, file_prefix=None, coremap=None, lcores=None,
                 dpdk_set=(), dpdk_unset=(), port_set=(), port_unset=(),
                 append=(), kind="tap"):
        self.ports = [port_spec(i, kind) for i in range(nports)]
        self.sections = []  # [(name, [(key, value)])]
        dpdk = []
        if self.ports:
            dpdk.append(("dpdk_vdev", ";".join(p.vdev for p in self.ports)))
        if coremap:
            dpdk.append(("dpdk_coremap", coremap))
        dpdk.append(("dpdk_file_prefix", file_prefix or "ixo-rig"))
        dpdk.append(("dpdk_mtu", "1500" if kind == "tap" else str(VETH_MTU)))
        if kind == "veth":  # af_packet has no IPv4 checksum offload
            dpdk.append(("dpdk_offloads", "optional"))
        dpdk.append(("dpdk_link_timeout", str(DEFAULT_LINK_TIMEOUT_MS)))
        # The rig's ports are virtual: leave the host's PCI devices alone.
        dpdk.append(("dpdk_eal_args", "--no-pci"))
        dpdk = _apply(dpdk, dpdk_set, dpdk_unset)
        self.sections.append(("use_dpdk=1", dpdk))
        lcores = lcores or [0] * nports
        for p in self.ports:
            opts = [("dpdk_ipv4", "%s/%d" % (p.ipv4, p.prefix_len)),
                    ("dpdk_lcore", str(lcores[p.index]))]
            sets = [(k, v) for (i, k, v) in port_set if i == p.index]
            unsets = [k for (i, k) in port_unset if i == p.index]
            self.sections.append((p.section, _apply(opts, sets, unsets)))
        self.append = list(append)

    def text(self):
        out = []
        for name, opts in self.sections:
            if not opts:
                continue  # an INI section without options is dropped anyway
            out.append("[%s]" % name)
            out.extend("%s=%s" % kv for kv in opts)
            out.append("")
        out.extend(self.append)
        return "\n".join(out).rstrip("\n") + "\n"

    def value(self, section, key):
        for name, opts in self.sections:
            if name == section:
                return dict(opts).get(key)
        return None


def _apply(opts, sets, unsets):
    d = dict(opts)
    order = [k for k, _ in opts]
    for k, v in sets:
        if k not in d:
            order.append(k)
        d[k] = v
    return [(k, d[k]) for k in order if k not in set(unsets)]


def _run(cmd, check=True, verbose=False):
    _log(verbose, "+ " + " ".join(cmd))
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if check and p.returncode != 0:
        raise RuntimeError("ixo-rig: %s failed (%d): %s"
                           % (" ".join(cmd), p.returncode, p.stderr.strip()))
    return p


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _kill_netns_pids(name, verbose=False):
    """Kills what still runs inside a rig's own namespace (left-overs of the
    rig's command), so that deleting the namespace really frees it."""
    for _ in range(50):
        p = _run(["ip", "netns", "pids", name], check=False)
        pids = [int(x) for x in p.stdout.split()] if p.returncode == 0 else []
        pids = [x for x in pids if x != os.getpid()]
        if not pids:
            return
        for pid in pids:
            _log(verbose, "killing left-over process %d in %s" % (pid, name))
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


# struct flock on Linux: l_type, l_whence, l_start, l_len, l_pid (padded).
_FLOCK = "hhqqi4x"


def lock_held(path):
    """True when another process holds a lock on path, of either kind DPDK
    takes: an fcntl record lock (the primary's lock on its runtime folder's
    config, the segment locks) or an flock. Missing files hold nothing."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        probe = struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        if struct.unpack(_FLOCK, fcntl.fcntl(fd, fcntl.F_GETLK, probe))[0] != fcntl.F_UNLCK:
            return True
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return True
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    finally:
        os.close(fd)


def hugetlbfs_mounts():
    try:
        with open("/proc/mounts") as f:
            return [line.split()[1] for line in f if line.split()[2:3] == ["hugetlbfs"]]
    except OSError:
        return []


def _is_hugepage_file_of(name, prefix):
    rest = name[len(prefix + "map_"):]
    return name.startswith(prefix + "map_") and rest.isdigit()


def remove_dpdk_files(prefix, verbose=False, mounts=None, runtime_root=DPDK_RUNTIME_DIR):
    """Removes what a DPDK process with this file prefix left behind: its
    runtime folder and hugepage files. A primary process that still runs
    holds the lock on the folder's config: then nothing is touched (another
    process may use the prefix, e.g. one a user named twice); likewise any
    hugepage file someone still holds. mounts (default: the hugetlbfs mounts)
    and runtime_root are for tests. Returns the names removed."""
    removed = []
    if not prefix or "/" in prefix or prefix in (".", ".."):
        return removed
    runtime = os.path.join(runtime_root, prefix)
    if lock_held(os.path.join(runtime, "config")):
        _log(verbose, "file prefix %s is in use by a running primary: left alone" % prefix)
        return removed
    files = []
    for m in hugetlbfs_mounts() if mounts is None else mounts:
        try:
            files += [os.path.join(m, n) for n in os.listdir(m) if _is_hugepage_file_of(n, prefix)]
        except OSError:
            continue
    # A process killed just now may still hold its segments while the kernel
    # tears its memory down, after it has left the namespace's process list.
    deadline = time.monotonic() + HELD_SEGMENT_WAIT_S
    while any(lock_held(f) for f in files) and time.monotonic() < deadline:
        time.sleep(0.05)
    for path in files:
        if lock_held(path):
            _log(verbose, "hugepage file %s is held: left alone" % path)
            continue
        _log(verbose, "removing left-over hugepage file %s" % path)
        try:
            os.unlink(path)
            removed.append(path)
        except OSError:
            pass
    if os.path.isdir(runtime):
        shutil.rmtree(runtime, ignore_errors=True)
        removed.append(runtime)
    return removed


def _rig_pid(name):
    parts = name[len(NS_PREFIX):].split("-")
    return int(parts[0]) if parts and parts[0].isdigit() else None


def collect_stale_namespaces(verbose=False):
    """Deletes namespaces and DPDK files of rigs whose process is gone
    (killed with SIGKILL, so they could not clean up)."""
    try:
        names = os.listdir(NETNS_DIR)
    except FileNotFoundError:
        names = []
    for name in names:
        if not name.startswith(NS_PREFIX):
            continue
        pid = _rig_pid(name)
        if pid is None or _pid_alive(pid):
            continue
        _log(verbose, "deleting stale namespace %s" % name)
        _kill_netns_pids(name, verbose)
        _run(["ip", "netns", "del", name], check=False, verbose=verbose)
    try:
        prefixes = os.listdir(DPDK_RUNTIME_DIR)
    except FileNotFoundError:
        prefixes = []
    for name in prefixes:
        if name.startswith(NS_PREFIX):
            pid = _rig_pid(name)
            if pid is not None and not _pid_alive(pid):
                remove_dpdk_files(name, verbose)


def _setns(name):
    """Moves the calling thread (only) into the named network namespace."""
    fd = os.open(os.path.join(NETNS_DIR, name), os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "setns(%s): %s" % (name, os.strerror(e)))
    finally:
        os.close(fd)


def in_netns(name, fn, *args, **kwargs):
    """Runs fn in a short-lived thread inside the namespace and returns its
    result. Sockets made there stay in the namespace wherever they are used."""
    box = {}

    def body():
        try:
            _setns(name)
            box["result"] = fn(*args, **kwargs)
        except BaseException as e:  # handed to the caller below
            box["error"] = e

    t = threading.Thread(target=body, name="ixo-rig-netns")
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box.get("result")


# Interface ioctls (linux/sockios.h). The configurator sets the kernel's end
# up with these rather than with `ip`: microseconds instead of milliseconds,
# which matters for a tap that appears while a DPDK process starts.
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
SIOCSIFADDR = 0x8916
SIOCSIFNETMASK = 0x891C
SIOCSIFHWADDR = 0x8924
SIOCGIFHWADDR = 0x8927
IFF_UP = 0x1
ARPHRD_ETHER = 1
RTMGRP_LINK = 1


def _ifreq(iface, payload=b""):
    return struct.pack("16s", iface.encode()) + payload.ljust(24, b"\0")


def _get_hwaddr(sock, iface):
    res = fcntl.ioctl(sock.fileno(), SIOCGIFHWADDR, _ifreq(iface))
    return ":".join("%02x" % b for b in res[18:24])


def _get_flags(sock, iface):
    res = fcntl.ioctl(sock.fileno(), SIOCGIFFLAGS, _ifreq(iface))
    return struct.unpack("H", res[16:18])[0]


def _set_hwaddr(sock, iface, mac):
    raw = bytes(int(x, 16) for x in mac.split(":"))
    fcntl.ioctl(sock.fileno(), SIOCSIFHWADDR, _ifreq(iface, struct.pack("H", ARPHRD_ETHER) + raw))


def _set_ipv4(sock, iface, addr, prefix_len):
    def sin(a):
        return struct.pack("H", socket.AF_INET) + b"\0\0" + socket.inet_aton(a)
    mask = socket.inet_ntoa(struct.pack("!I", (0xFFFFFFFF << (32 - prefix_len)) & 0xFFFFFFFF))
    fcntl.ioctl(sock.fileno(), SIOCSIFADDR, _ifreq(iface, sin(addr)))
    # Setting the mask also moves the broadcast address to the subnet's.
    fcntl.ioctl(sock.fileno(), SIOCSIFNETMASK, _ifreq(iface, sin(mask)))


def _set_up(sock, iface):
    flags = _get_flags(sock, iface)
    if not flags & IFF_UP:
        fcntl.ioctl(sock.fileno(), SIOCSIFFLAGS, _ifreq(iface, struct.pack("H", flags | IFF_UP)))


class kernel_side(threading.Thread):
    """Gives the kernel an end on every tap, and keeps the ready file present
    exactly while all ports have one and their taps are up (the driver brings
    a tap up when its port starts).

    The kernel's end is a macvlan on the tap ("peerN"), IPv6 off, with its
    own MAC and the peer address. The tap itself cannot carry the kernel's
    identity reliably: the driver gives the tap the port's MAC when it
    creates it and again in rte_eth_dev_start (ethdev restores the port's
    MAC through the driver, which copies it to the tap), and a program sends
    its first ARP request a few milliseconds later. The rig therefore makes
    the taps itself, persistent, before the command starts (the driver
    attaches to an existing tap of its name) and puts the macvlan on them;
    the driver never touches the macvlan. The tap gets no address and
    arp_ignore=1, so only the macvlan answers. A tap that appears later (the
    command made a new one) is given its macvlan at once.

    Kernels without macvlan get the older set-up on the tap itself (its own
    MAC and the address, the MAC put back after every start); there a
    program may race the MAC fix. Netlink link events wake the configurator
    at once; a slow poll backs them up."""

    def __init__(self, netns, ports, ready_file, verbose=False, use_macvlan=True):
        super().__init__(name="ixo-rig-kernel", daemon=True)
        self.netns = netns
        self.ports = ports
        self.ready_file = ready_file
        self.verbose = verbose
        self.error = None
        self.use_macvlan = use_macvlan
        self.started = threading.Event()  # first scan done (or failed)
        self._stop_evt = threading.Event()
        self._done = {}  # tap iface -> ifindex it was configured at

    def stop(self):
        self._stop_evt.set()
        self.join(5)

    def run(self):
        try:
            _setns(self.netns)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            events = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
            events.bind((0, RTMGRP_LINK))
            events.setblocking(False)
            try:
                self._loop(sock, events)
            finally:
                sock.close()
                events.close()
        except Exception as e:  # reported by the owner
            self.error = e
            _log(True, "kernel-side configurator failed: %s" % e)
        finally:
            self.started.set()

    def _loop(self, sock, events):
        ready = False
        while not self._stop_evt.is_set():
            all_ok = self._scan(sock)
            self.started.set()
            if all_ok != ready:
                ready = all_ok
                self._set_ready(ready)
            select.select([events], [], [], POLL_PERIOD_S)
            try:
                while events.recv(65536):
                    pass
            except BlockingIOError:
                pass
        self._set_ready(False)

    def _scan(self, sock):
        present = {n: i for i, n in socket.if_nameindex()}
        all_ok = bool(self.ports)
        for p in self.ports:
            idx = present.get(p.iface)
            if idx is None:
                # Gone with the DPDK process; its macvlan went with it.
                self._done.pop(p.iface, None)
                all_ok = False
                continue
            try:
                if self._done.get(p.iface) != idx:
                    self._configure(sock, p)
                    self._done[p.iface] = idx
                elif not self.use_macvlan and _get_hwaddr(sock, p.iface) != p.kernel_mac:
                    _log(self.verbose, "%s: MAC reset by the driver, setting it again" % p.iface)
                    _set_hwaddr(sock, p.iface, p.kernel_mac)
                if not _get_flags(sock, p.iface) & IFF_UP:
                    all_ok = False
            except (OSError, RuntimeError) as e:
                # The tap went away while we worked on it.
                _log(self.verbose, "%s: %s" % (p.iface, e))
                self._done.pop(p.iface, None)
                all_ok = False
        return all_ok

    def _configure(self, sock, p):
        # IPv6 off first: no router solicitations or DAD frames reach the port.
        _write_sysctl("net/ipv6/conf/%s/disable_ipv6" % p.iface, "1")
        if self.use_macvlan:
            r = _run(["ip", "-n", self.netns, "link", "add", "link", p.iface, "name",
                      p.peer_iface, "address", p.kernel_mac, "type", "macvlan", "mode",
                      "bridge"], check=False, verbose=self.verbose)
            if r.returncode != 0 and "File exists" not in r.stderr:
                _log(True, "no macvlan (%s): the kernel's end is the tap itself"
                     % r.stderr.strip())
                self.use_macvlan = False
        if self.use_macvlan:
            _write_sysctl("net/ipv4/conf/%s/arp_ignore" % p.iface, "1")
            _write_sysctl("net/ipv6/conf/%s/disable_ipv6" % p.peer_iface, "1")
            _set_ipv4(sock, p.peer_iface, p.kernel_ipv4, p.prefix_len)
            _set_up(sock, p.peer_iface)
            where = p.peer_iface
        else:
            _set_hwaddr(sock, p.iface, p.kernel_mac)
            _set_ipv4(sock, p.iface, p.kernel_ipv4, p.prefix_len)
            _set_up(sock, p.iface)
            where = p.iface
        _log(self.verbose, "%s configured: %s %s/%d" % (where, p.kernel_mac,
                                                       p.kernel_ipv4, p.prefix_len))

    def _set_ready(self, ready):
        if ready:
            tmp = self.ready_file + ".tmp"
            with open(tmp, "w") as f:
                json.dump([p.as_dict() for p in self.ports], f)
            os.replace(tmp, self.ready_file)
        else:
            try:
                os.unlink(self.ready_file)
            except FileNotFoundError:
                pass


def _write_sysctl(name, value):
    # /proc/sys/net belongs to the namespace of the calling thread.
    with open("/proc/sys/" + name, "w") as f:
        f.write(value)


def _pdeathsig():
    # The command dies with the rig, even if the rig is killed outright.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class rig:
    """One rig: use as a context manager; everything is undone on exit.

    nports      number of tap ports (0: no device at all)
    workers     worker lcores (default: one per port, one for all on 2 CPUs)
    dpdk_set    [(key, value)] added to or overriding the use_dpdk=1 section
    dpdk_unset  [key] left out of that section
    port_set    [(port, key, value)] for the ports' dpdk_mac=... sections
    port_unset  [(port, key)]
    append      raw lines appended to the preference file
    realtime    leave IXO_REALTIME alone (default: IXO_REALTIME=0)
    peer        the kernel's end of a tap: "macvlan" on it (default) or "tap" itself
    kind        "tap" (default) or "veth": see PORT_KINDS
    """

    def __init__(self, nports=2, workers=None, dpdk_set=(), dpdk_unset=(),
                 port_set=(), port_unset=(), append=(), realtime=False,
                 verbose=False, lease_timeout=None, configure_kernel=True, peer="macvlan",
                 kind=None):
        kind = kind or "tap"
        if kind not in PORT_KINDS:
            raise ValueError("ixo-rig: port kind must be one of %s, not %r"
                             % (", ".join(PORT_KINDS), kind))
        self.kind = kind
        self.nports = nports
        self.verbose = verbose
        self.realtime = realtime
        self.configure_kernel = configure_kernel
        if peer not in ("macvlan", "tap"):
            raise ValueError("ixo-rig: peer must be macvlan or tap, not %r" % peer)
        self.peer = peer
        self.lease_timeout = lease_timeout
        cpus = allowed_cpus()
        self.workers = default_workers(nports, cpus) if workers is None else workers
        if nports and self.workers < 1:
            raise ValueError("ixo-rig: ports need at least one worker lcore")
        self._cpus = cpus
        self._opts = dict(dpdk_set=list(dpdk_set), dpdk_unset=list(dpdk_unset),
                          port_set=list(port_set), port_unset=list(port_unset),
                          append=list(append), kind=kind)
        self.name = "%s%d-%08x" % (NS_PREFIX, os.getpid(), random.getrandbits(32))
        self.netns = None
        self.tmpdir = None
        self.config = None
        self.config_path = None
        self.ready_file = None
        self._lease = None
        self._kernel = None

    # Layout, usable before the rig is up (for printing the configuration).
    def build_config(self, worker_cpus):
        main_cpu = self._cpus[0]
        mapping = ["0@%d" % main_cpu]
        mapping += ["%d@%d" % (i + 1, c) for i, c in enumerate(worker_cpus)]
        lcores = [1 + (i % len(worker_cpus)) for i in range(self.nports)] if worker_cpus else None
        return rig_config(nports=self.nports, file_prefix=self.name,
                          coremap=",".join(mapping), lcores=lcores, **self._opts)

    @property
    def ports(self):
        return self.config.ports

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        collect_stale_namespaces(self.verbose)
        self._lease = cpu_lease(self.workers, lease_candidates(self._cpus), self.verbose)
        deadline = None if self.lease_timeout is None else time.monotonic() + self.lease_timeout
        worker_cpus = self._lease.acquire(deadline)
        self.config = self.build_config(worker_cpus)
        self.tmpdir = tempfile.mkdtemp(prefix=self.name + ".")
        self.config_path = os.path.join(self.tmpdir, "ixo.conf")
        with open(self.config_path, "w") as f:
            f.write(self.config.text())
        self.ready_file = os.path.join(self.tmpdir, "ready")
        os.makedirs(os.path.join(self.tmpdir, "xdg"), exist_ok=True)
        _run(["ip", "netns", "add", self.name], verbose=self.verbose)
        self.netns = self.name
        _log(self.verbose, "namespace %s" % self.name)
        # New interfaces inherit "default": IPv6 is off on the taps from birth.
        _run(["ip", "netns", "exec", self.name, "sysctl", "-q", "-w",
              "net.ipv6.conf.all.disable_ipv6=1",
              "net.ipv6.conf.default.disable_ipv6=1"], verbose=self.verbose)
        _run(["ip", "-n", self.name, "link", "set", "dev", "lo", "up"], verbose=self.verbose)
        if self.nports and self.kind == "veth":
            self._make_veths()
            return
        if self.configure_kernel and self.nports and self.peer == "macvlan":
            for p in self.ports:
                _run(["ip", "-n", self.name, "tuntap", "add", "dev", p.iface, "mode", "tap",
                      "multi_queue"], verbose=self.verbose)
        if self.configure_kernel and self.nports:
            self._kernel = kernel_side(self.name, self.ports, self.ready_file, self.verbose,
                                       use_macvlan=self.peer == "macvlan")
            self._kernel.start()
            self._kernel.started.wait(10)  # the taps have their peers before the command starts

    def _make_veths(self):
        """A veth pair per port, both ends here, before the command starts
        (af_packet binds to an existing interface): the driver's end with the
        port's MAC, no address and arp_ignore=1, so only the kernel's end
        answers for the peer address; IPv6 is off on both by default."""
        for p in self.ports:
            self.ip("link", "add", p.iface, "address", p.mac, "mtu", str(VETH_MTU),
                    "type", "veth", "peer", "name", p.peer_iface, "address", p.kernel_mac,
                    "mtu", str(VETH_MTU))
            _run(["ip", "netns", "exec", self.name, "sysctl", "-q", "-w",
                  "net.ipv4.conf.%s.arp_ignore=1" % p.iface], verbose=self.verbose)
            if self.configure_kernel:
                self.ip("addr", "add", "%s/%d" % (p.kernel_ipv4, p.prefix_len),
                        "brd", "+", "dev", p.peer_iface)
            self.ip("link", "set", "dev", p.iface, "up")
            self.ip("link", "set", "dev", p.peer_iface, "up")
        if self.configure_kernel:
            with open(self.ready_file, "w") as f:
                json.dump([p.as_dict() for p in self.ports], f)

    def close(self):
        if self._kernel is not None:
            self._kernel.stop()
            self._kernel = None
        if self.netns is not None:
            _kill_netns_pids(self.netns, self.verbose)
            _run(["ip", "netns", "del", self.netns], check=False, verbose=self.verbose)
            _log(self.verbose, "namespace %s deleted" % self.netns)
            self.netns = None
            remove_dpdk_files(self.config.value("use_dpdk=1", "dpdk_file_prefix"), self.verbose)
        if self.tmpdir is not None:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None
        if self._lease is not None:
            self._lease.release()
            self._lease = None

    # Running things inside.
    def env(self, extra=None):
        env = dict(os.environ)
        env["IXO_CONFIG_FILE"] = self.config_path
        # Keep the user's own preference files out of the tests.
        env["XDG_CONFIG_HOME"] = os.path.join(self.tmpdir, "xdg")
        if not self.realtime:
            env["IXO_REALTIME"] = "0"
        env["IXO_RIG_NETNS"] = self.name
        env["IXO_RIG_READY"] = self.ready_file
        env["IXO_RIG_PORTS"] = json.dumps([p.as_dict() for p in self.ports])
        env["IXO_RIG_PORT_KIND"] = self.kind
        if extra:
            env.update(extra)
        return env

    def command(self, cmd):
        return ["ip", "netns", "exec", self.name] + list(cmd)

    def popen(self, cmd, env=None, **kwargs):
        return subprocess.Popen(self.command(cmd), env=self.env(env),
                                preexec_fn=_pdeathsig, **kwargs)

    def run(self, cmd, env=None, timeout=None, **kwargs):
        """Runs cmd in the namespace; returns subprocess.CompletedProcess."""
        p = self.popen(cmd, env=env, **kwargs)
        try:
            out, err = p.communicate(timeout=timeout)
        except BaseException:
            p.kill()
            p.wait()
            raise
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    def wait_ready(self, timeout=30.0, proc=None):
        """Waits until the kernel side of every port is configured. Returns
        False on timeout or when proc has ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.ready_file):
                return True
            if proc is not None and proc.poll() is not None:
                return False
            if self._kernel is not None and self._kernel.error is not None:
                raise self._kernel.error
            time.sleep(0.005)
        return False

    def socket(self, *args, **kwargs):
        """A socket created inside the namespace."""
        return in_netns(self.name, socket.socket, *args, **kwargs)

    def ip(self, *args):
        """`ip` inside the namespace; returns its standard output."""
        return _run(["ip", "-n", self.name] + list(args), verbose=self.verbose).stdout


def _kill_later(proc):
    t = threading.Timer(KILL_GRACE_S, lambda: proc.poll() is None and proc.kill())
    t.daemon = True
    t.start()


def exit_status(returncode):
    """Shell convention: a command killed by signal N gives 128 + N."""
    return 128 - returncode if returncode < 0 else returncode


def main(argv=None):
    import argparse

    ap = argparse.ArgumentParser(
        prog="ixo-rig",
        usage="ixo-rig [options] -- COMMAND [ARGS...]",
        description="Run COMMAND in a fresh network namespace with DPDK tap ports "
                    "whose kernel ends act as peers. Port 0: 192.168.20.1/24 (kernel "
                    "192.168.20.2), port 1: 192.168.10.1/24 (kernel 192.168.10.2). "
                    "The command gets IXO_CONFIG_FILE, IXO_REALTIME=0, IXO_RIG_NETNS, "
                    "IXO_RIG_READY (a file present while the kernel ends are "
                    "configured and the taps up), IXO_RIG_PORTS (JSON) and "
                    "IXO_RIG_PORT_KIND (tap or veth). The kernel's "
                    "end of tap ixoN is the macvlan peerN. Exit status: the command's.")
    ap.add_argument("--ports", type=int, default=2, help="number of tap ports (default 2; 0: none)")
    ap.add_argument("--workers", type=int, default=None,
                    help="worker lcores (default: one per port, one shared on 2 CPUs)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="add or override a key of the [use_dpdk=1] section")
    ap.add_argument("--unset", action="append", default=[], metavar="KEY",
                    help="leave a key out of the [use_dpdk=1] section")
    ap.add_argument("--port-set", action="append", default=[], metavar="N:KEY=VALUE",
                    help="add or override a key of port N's [dpdk_mac=...] section")
    ap.add_argument("--port-unset", action="append", default=[], metavar="N:KEY",
                    help="leave a key out of port N's section")
    ap.add_argument("--append", action="append", default=[], metavar="LINE",
                    help="append a raw line to the preference file")
    ap.add_argument("--print-config", action="store_true",
                    help="write the generated preference file to stderr")
    ap.add_argument("--dry-run", action="store_true",
                    help="print the preference file on stdout and run nothing")
    ap.add_argument("--realtime", action="store_true", help="do not set IXO_REALTIME=0")
    ap.add_argument("--port-kind", choices=PORT_KINDS, default=None,
                    help="tap ports (default), or veth: a veth pair "
                         "per port at MTU %d driven by af_packet (dpdk_mtu=%d, "
                         "dpdk_offloads=optional)" % (VETH_MTU, VETH_MTU))
    ap.add_argument("--peer", choices=("macvlan", "tap"), default="macvlan",
                    help="the kernel's end of a tap: a macvlan on it (default) or the tap itself")
    ap.add_argument("--no-kernel-config", action="store_true",
                    help="leave the kernel ends of the taps unconfigured")
    ap.add_argument("--info-file", metavar="PATH",
                    help="write the namespace name and ports as JSON to PATH at start")
    ap.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                    help="stop the command after SECONDS (exit status 124)")
    ap.add_argument("--verbose", "-v", action="store_true", help="diagnostics on stderr")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args(argv)
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd and not a.dry_run:
        ap.error("no command given (ixo-rig [options] -- COMMAND [ARGS...])")

    def kv(text, what):
        if "=" not in text:
            ap.error("%s: expected KEY=VALUE, got %r" % (what, text))
        return tuple(text.split("=", 1))

    def port_of(text, what):
        n, sep, rest = text.partition(":")
        if not sep or not n.isdigit() or int(n) >= a.ports:
            ap.error("%s: expected N:... with N a port below %d, got %r" % (what, a.ports, text))
        return int(n), rest

    r = rig(nports=a.ports, workers=a.workers,
            dpdk_set=[kv(s, "--set") for s in a.set], dpdk_unset=a.unset,
            port_set=[(n,) + kv(rest, "--port-set") for n, rest in
                      (port_of(s, "--port-set") for s in a.port_set)],
            port_unset=[port_of(s, "--port-unset") for s in a.port_unset],
            append=a.append, realtime=a.realtime, verbose=a.verbose,
            configure_kernel=not a.no_kernel_config, peer=a.peer, kind=a.port_kind)
    if a.dry_run:
        cand = lease_candidates(r._cpus)
        sys.stdout.write(r.build_config(cand[:r.workers]).text())
        return 0

    state = {"proc": None, "signal": None}

    def on_signal(signum, _frame):
        state["signal"] = signum
        p = state["proc"]
        if p is None:
            raise KeyboardInterrupt  # not started yet: just clean up
        try:
            p.send_signal(signum)
        except ProcessLookupError:
            pass
        _kill_later(p)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    try:
        with r:
            if a.print_config:
                sys.stderr.write(r.config.text())
                sys.stderr.flush()
            if a.info_file:
                tmp = a.info_file + ".tmp"  # whole or absent for a reader polling it
                with open(tmp, "w") as f:
                    json.dump({"netns": r.name, "config": r.config_path,
                               "ready": r.ready_file,
                               "ports": [p.as_dict() for p in r.ports]}, f)
                os.replace(tmp, a.info_file)
            try:
                state["proc"] = r.popen(cmd)
            except FileNotFoundError as e:
                sys.stderr.write("ixo-rig: %s\n" % e)
                return 127
            timer = None
            if a.timeout is not None:
                def expire():
                    state["signal"] = "timeout"
                    p = state["proc"]
                    p.terminate()
                    _kill_later(p)
                timer = threading.Timer(a.timeout, expire)
                timer.daemon = True
                timer.start()
            rc = state["proc"].wait()
            if timer is not None:
                timer.cancel()
            if state["signal"] == "timeout":
                _log(True, "command timed out after %g s" % a.timeout)
                return 124
            return exit_status(rc)
    except KeyboardInterrupt:
        return 130
    except (RuntimeError, OSError, TimeoutError, ValueError) as e:
        sys.stderr.write("%s\n" % e)
        return 125
