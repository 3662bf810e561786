"""Network fixtures for the mDNS tests: two network namespaces joined by a veth pair, a
process runner that follows a program's log, and a small DNS message codec.

The namespaces get unique names and are removed on exit, also after a failure; leftovers of
an earlier run that was killed are removed at the next start. Traffic stays between the two
namespaces, on documentation addresses (192.0.2.0/24, 2001:db8::/64)."""

import ctypes
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

PREFIX = "tbm"
GROUP4 = "224.0.0.251"
GROUP6 = "ff02::fb"
PORT = 5353
_counter = 0


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def _remove_stale():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for name in re.findall(rf"^({PREFIX}(\d+)x\S+)", out, re.M):
        pid = int(name[1])
        if pid != os.getpid() and not os.path.exists(f"/proc/{pid}"):
            subprocess.run(["ip", "netns", "del", name[0]], stderr=subprocess.DEVNULL)


def _setns(name):
    """Moves this thread (and threads it starts later) into the named network namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


class Pair:
    """Namespaces `a` (the server's) and `b` (the peer's, which this process enters).

    a: veth `ifa` 192.0.2.1/24 (+ 2001:db8::1/64 with global6), b: `ifb` 192.0.2.2/24, 2001:db8::2/64.
    Duplicate address detection is off, so IPv6 addresses are usable at once."""

    def __init__(self, global6=True):
        global _counter
        _counter += 1
        tag = f"{PREFIX}{os.getpid()}x{_counter}"
        self.a, self.b = tag + "a", tag + "b"
        self.ifa, self.ifb = tag + "a", tag + "b"
        self.global6 = global6
        self.procs = []

    def __enter__(self):
        _remove_stale()
        try:
            for ns in (self.a, self.b):
                run("ip", "netns", "add", ns)
                run("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                    "net.ipv6.conf.default.accept_dad=0")
                run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", self.a, "link", "add", self.ifa, "type", "veth", "peer", "name", self.ifb,
                "netns", self.b)
            run("ip", "-n", self.a, "addr", "add", "192.0.2.1/24", "dev", self.ifa)
            run("ip", "-n", self.b, "addr", "add", "192.0.2.2/24", "dev", self.ifb)
            if self.global6:
                run("ip", "-n", self.a, "addr", "add", "2001:db8::1/64", "dev", self.ifa, "nodad")
            run("ip", "-n", self.b, "addr", "add", "2001:db8::2/64", "dev", self.ifb, "nodad")
            run("ip", "-n", self.a, "link", "set", self.ifa, "up")
            run("ip", "-n", self.b, "link", "set", self.ifb, "up")
            _setns(self.b)
            self.index_b = socket.if_nametoindex(self.ifb)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def start(self, *cmd, ns=None):
        """Starts a program in namespace `a` (or `ns`) and follows its standard error."""
        p = Proc(["ip", "netns", "exec", ns or self.a, *cmd])
        self.procs.append(p)
        return p

    def addresses_a(self):
        """The IPv4 and IPv6 addresses of the server's veth, as the kernel lists them."""
        out = subprocess.run(["ip", "-n", self.a, "-o", "addr", "show", "dev", self.ifa],
                             capture_output=True, text=True, check=True).stdout
        return re.findall(r"inet6? (\S+)/", out)


class Venue:
    """Boxes on a bridge, as at a venue: the hub namespace holds two bridges (two links), every
    box and the peer (which this process enters) has a namespace of its own, joined to a bridge
    by a veth. The peer is 192.0.2.2 (eth0, first link) and 198.51.100.2 (eth1, second link).
    Boxes run in UTS namespaces of their own, all named "scorebox" unless told otherwise."""

    def __init__(self):
        global _counter
        _counter += 1
        self.tag = f"{PREFIX}{os.getpid()}x{_counter}"
        self.hub = self.tag + "hub"
        self.namespaces = []
        self.procs = []
        self.ports = 0

    def __enter__(self):
        _remove_stale()
        try:
            self.namespace("hub")
            for br in ("br1", "br2"):
                run("ip", "-n", self.hub, "link", "add", br, "type", "bridge", "mcast_snooping", "0")
                run("ip", "-n", self.hub, "link", "set", br, "up")
            self.peer = self.namespace("peer")
            self.join(self.peer, "192.0.2.2/24", "2001:db8::2/64")
            self.join(self.peer, "198.51.100.2/24", bridge="br2", ifname="eth1")
            _setns(self.peer)
            self.index = socket.if_nametoindex("eth0")
            self.index2 = socket.if_nametoindex("eth1")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def namespace(self, name, ipv6=True):
        ns = self.tag + name
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        settings = ["net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"]
        if not ipv6:
            settings += ["net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"]
        run("ip", "netns", "exec", ns, "sysctl", "-qw", *settings)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        return ns

    def join(self, ns, *addresses, bridge="br1", ifname="eth0", up=True):
        """A veth from namespace `ns` to a bridge, with the addresses given, up unless told otherwise."""
        self.ports += 1
        port = f"p{self.ports}"
        run("ip", "-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", ifname, "netns", ns)
        run("ip", "-n", self.hub, "link", "set", port, "master", bridge, "up")
        for a in addresses:
            self.address(ns, "add", a, ifname)
        if up:
            run("ip", "-n", ns, "link", "set", ifname, "up")

    def address(self, ns, op, address, ifname="eth0"):
        run("ip", "-n", ns, "addr", op, address, "dev", ifname, *(["nodad"] if ":" in address and op == "add" else []))

    def box(self, name, *addresses, ipv6=True, up=True):
        ns = self.namespace(name, ipv6)
        self.join(ns, *addresses, up=up)
        return ns

    def start(self, ns, *cmd, host="scorebox"):
        """A program in namespace `ns`, under a host name of its own."""
        p = Proc(["ip", "netns", "exec", ns, "unshare", "-u", "sh", "-c", 'hostname "$0" && exec "$@"', host, *cmd])
        self.procs.append(p)
        return p


class Proc:
    """A child process whose standard error lines are collected as they come."""

    def __init__(self, cmd):
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        self.p.stderr.close()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def wait_for(self, text, timeout=10):
        """The first line containing `text`; fails when the output ends or the time runs out."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if line is not None and text in line:
                        return line
                left = deadline - time.monotonic()
                if None in self.lines or left <= 0:
                    raise AssertionError(f"no line with {text!r}; got {self.output()!r}")
                self.cond.wait(left)

    def output(self):
        with self.cond:
            return [line for line in self.lines if line is not None]

    def stop(self, timeout=10):
        """SIGTERM, then the exit status."""
        self.p.send_signal(signal.SIGTERM)
        return self.p.wait(timeout)

    def finish(self, timeout=10):
        code = self.p.wait(timeout)
        with self.cond:
            self.cond.wait_for(lambda: None in self.lines, timeout)
        return code

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


# --- DNS messages -----------------------------------------------------------------------------

TYPES = {1: "A", 12: "PTR", 16: "TXT", 28: "AAAA", 33: "SRV", 255: "ANY"}
CODES = {v: k for k, v in TYPES.items()}


def encode_name(text):
    """'Board._x._tcp.local.' -> wire form; a label given as bytes in a list stays one label."""
    labels = text if isinstance(text, list) else text.rstrip(".").split(".")
    out = b""
    for label in labels:
        raw = label if isinstance(label, bytes) else label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(owner, rtype, ttl, rdata, cls=1):
    return encode_name(owner) + struct.pack(">HHIH", CODES[rtype], cls, ttl, len(rdata)) + rdata


def query(questions, id=0, answers=(), authority=(), flags=0):
    """questions: (name, type name, class); answers/authority: encoded records."""
    body = b"".join(encode_name(n) + struct.pack(">HH", CODES[t], c) for n, t, c in questions)
    head = struct.pack(">6H", id, flags, len(questions), len(answers), len(authority), 0)
    return head + body + b"".join(answers) + b"".join(authority)


def repeated_question(name, rtype, cls, copies, id=0):
    """One query asking the same question `copies` times: the name once, then pointers back to it."""
    head = struct.pack(">6H", id, 0, copies, 0, 0, 0) + encode_name(name) + struct.pack(">HH", CODES[rtype], cls)
    return head + (b"\xc0\x0c" + struct.pack(">HH", CODES[rtype], cls)) * (copies - 1)


def _name(data, at):
    labels, end, hops = [], None, 0
    while True:
        n = data[at]
        if n >= 0xC0:
            if end is None:
                end = at + 2
            at = ((n & 0x3F) << 8) | data[at + 1]
            hops += 1
            assert hops < 64, "compression loop"
            continue
        at += 1
        if n == 0:
            break
        labels.append(data[at:at + n].decode())
        at += n
    return ".".join(labels) + ".", end if end is not None else at


def _rdata(data, at, rtype, length):
    raw = data[at:at + length]
    if rtype in (12,):
        return _name(data, at)[0]
    if rtype == 33:
        prio, weight, port = struct.unpack(">HHH", raw[:6])
        return (prio, weight, port, _name(data, at + 6)[0])
    if rtype == 16:
        out, i = [], 0
        while i < len(raw):
            out.append(raw[i + 1:i + 1 + raw[i]].decode())
            i += 1 + raw[i]
        return out
    if rtype == 1:
        return socket.inet_ntop(socket.AF_INET, raw)
    if rtype == 28:
        return socket.inet_ntop(socket.AF_INET6, raw)
    return raw


def parse(data):
    """A message as a dict; each record is (owner, type name, class, ttl, data)."""
    id, flags, qd, an, ns, ar = struct.unpack(">6H", data[:12])
    msg = {"id": id, "qr": bool(flags & 0x8000), "aa": bool(flags & 0x0400), "rd": bool(flags & 0x0100),
           "questions": [], "answers": [], "authority": [], "additional": []}
    at = 12
    for _ in range(qd):
        name, at = _name(data, at)
        t, c = struct.unpack(">HH", data[at:at + 4])
        msg["questions"].append((name, TYPES.get(t, t), c))
        at += 4
    for section, count in (("answers", an), ("authority", ns), ("additional", ar)):
        for _ in range(count):
            name, at = _name(data, at)
            t, c, ttl, length = struct.unpack(">HHIH", data[at:at + 10])
            at += 10
            msg[section].append((name, TYPES.get(t, t), c, ttl, _rdata(data, at, t, length)))
            at += length
    return msg


# --- Sockets in namespace b ---------------------------------------------------------------------

class Listener:
    """Everything that arrives on port 5353 in namespace b (group and unicast), with arrival times."""

    def __init__(self, index):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("", PORT))
        mreq = socket.inet_aton(GROUP4) + socket.inet_aton("0.0.0.0") + struct.pack("i", index)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.packets = []  # (time, sender, parsed message, size in bytes)
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(65535)
            except OSError:
                return
            try:
                msg = parse(data)
            except (IndexError, ValueError, struct.error, AssertionError):
                continue  # not a message, e.g. a malformed packet a test sent itself
            with self.cond:
                self.packets.append((time.monotonic(), sender, msg, len(data)))
                self.cond.notify_all()

    def wait(self, pred, timeout, count=1):
        """Packets matching pred(parsed, sender), as soon as `count` of them have come, or what came in time."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [p for p in self.packets if pred(p[2], p[1])]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self.cond.wait(left)

    def close(self):
        self.sock.close()


class Capture:
    """Every UDP datagram that namespace b receives from port 5353 on its veth, both families,
    as the link carries it: (time, family, source, parsed message, UDP payload size, IP datagram size)."""

    def __init__(self, ifname):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))  # ETH_P_ALL
        self.sock.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE: room for a burst
        self.sock.bind((ifname, 0))
        self.packets = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                frame, addr = self.sock.recvfrom(65535)
            except OSError:
                return
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            ethertype, ip = struct.unpack(">H", frame[12:14])[0], frame[14:]
            if ethertype == 0x0800 and ip[9] == 17:
                family, src, udp = socket.AF_INET, socket.inet_ntop(socket.AF_INET, ip[12:16]), ip[(ip[0] & 15) * 4:]
            elif ethertype == 0x86DD and ip[6] == 17:
                family, src, udp = socket.AF_INET6, socket.inet_ntop(socket.AF_INET6, ip[8:24]), ip[40:]
            else:
                continue
            if struct.unpack(">H", udp[:2])[0] != PORT:
                continue
            payload = udp[8:struct.unpack(">H", udp[4:6])[0]]
            try:
                msg = parse(payload)
            except (IndexError, ValueError, struct.error, AssertionError):
                continue
            with self.cond:
                ip_size = len(payload) + 8 + (20 if family == socket.AF_INET else 40)
                self.packets.append((time.monotonic(), family, src, msg, len(payload), ip_size))
                self.cond.notify_all()

    def settle(self, pred, quiet=0.3, timeout=3.0):
        """The packets matching pred(parsed message) once none has come for `quiet` seconds."""
        start = time.monotonic()
        with self.cond:
            while True:
                found = [p for p in self.packets if pred(p[3])]
                last = max([p[0] for p in found], default=start)
                left = min(start + timeout, last + quiet) - time.monotonic()
                if left <= 0:
                    return found
                self.cond.wait(left)

    def close(self):
        self.sock.close()


class Asker:
    """Sends queries to the IPv4 group (or IPv6 with family=AF_INET6) from port 5353 of namespace b's
    address on the link (or of `source`), as a responder asks; with port=0, from an ephemeral port,
    as a one-shot resolver asks. Bound to an address, it leaves group traffic to the Listener and
    gets the unicast replies to that address."""

    def __init__(self, index, family=socket.AF_INET, source=None, port=PORT):
        self.family, self.index = family, index
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        # Queries leave the namespace only; the Listener beside us hears just the server.
        if family == socket.AF_INET:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                                 socket.inet_aton("0.0.0.0") * 2 + struct.pack("i", index))
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
            self.sock.bind((source or "192.0.2.2", port))
        else:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
            self.sock.bind((source or "2001:db8::2", port))

    def send(self, data):
        if self.family == socket.AF_INET:
            self.sock.sendto(data, (GROUP4, PORT))
        else:
            self.sock.sendto(data, (GROUP6, PORT, 0, self.index))

    def replies(self, id, timeout):
        """Unicast replies with this message ID that arrive within the time."""
        found, deadline = [], time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                data, sender = self.sock.recvfrom(65535)
            except socket.timeout:
                break
            msg = parse(data)
            if msg["id"] == id:
                found.append((sender, msg))
        return found

    def close(self):
        self.sock.close()
