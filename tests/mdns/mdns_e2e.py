"""The mDNS responder on a real link: the server runs in one network namespace, the peer
(raw sockets and python3-zeroconf's browser) in the other. Run as root with Debian's python:
    MDNS_PROGRAM=build/tests/mdns/mdns_driver /usr/bin/python3 tests/mdns/mdns_e2e.py [Class]
MDNS_PROGRAM is a program that registers "INSTANCE" with port PORT when started as
`PROGRAM INSTANCE PORT` (with MDNS_ARGS="program", as `tallyboard -instance INSTANCE -port PORT`)."""

import atexit
import collections
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdnsnet  # noqa: E402
from mdnsnet import Asker, Capture, Listener, Pair, encode_name, query, record, repeated_question  # noqa: E402

PROGRAM = os.environ.get("MDNS_PROGRAM", "")
SVC = "_tallyboard._tcp.local."
ENUM = "_services._dns-sd._udp.local."
HOST = socket.gethostname().strip(".") + ".local."
FLUSH = 0x8001


def inst(name="Test Board"):
    return f"{name}.{SVC}"


def command(instance, port):
    if os.environ.get("MDNS_ARGS") == "program":
        data = tempfile.mkdtemp()
        atexit.register(shutil.rmtree, data, True)
        return [PROGRAM, "-instance", instance, "-port", str(port), "-data", data]
    return [PROGRAM, instance, str(port)]


def instance_records(addr6, cls_addr=1, ttl=None, instance="Test Board"):
    """SRV, TXT, both PTRs, A, AAAA as the answer for the instance name carries them."""
    t = lambda normal: normal if ttl is None else ttl  # noqa: E731
    return [
        (inst(instance), "SRV", FLUSH, t(3200), (0, 0, 3000, HOST)),
        (inst(instance), "TXT", FLUSH, t(3200), ["port=3000"]),
        (SVC, "PTR", 1, t(3200), inst(instance)),
        (ENUM, "PTR", 1, t(3200), SVC),
        (HOST, "A", cls_addr, t(120), "192.0.2.1"),
        (HOST, "AAAA", cls_addr, t(120), addr6),
    ]


class Served(unittest.TestCase):
    """A server registered as "Test Board" on port 3000 in namespace a, a listener and an asker in b."""

    global6 = True

    @classmethod
    def setUpClass(cls):
        cls.net = Pair(global6=cls.global6).__enter__()
        cls.addClassCleanup(cls.net.__exit__)
        cls.listener = Listener(cls.net.index_b)
        cls.addClassCleanup(cls.listener.close)
        cls.askers = {}
        cls.asker = cls.asker_for(socket.AF_INET)
        cls.started = time.monotonic()
        cls.server = cls.net.start(*command("Test Board", 3000))
        cls.server.wait_for("[mdns] Registered")

    next_id = 100
    last_group_reply = 0.0

    @classmethod
    def asker_for(cls, family, source=None):
        """One asker per family and address: two on one address and port would share its unicast replies."""
        source = source or ("192.0.2.2" if family == socket.AF_INET else "2001:db8::2")
        if (family, source) not in cls.askers:
            cls.askers[family, source] = Asker(cls.net.index_b, family, source)
            cls.addClassCleanup(cls.askers[family, source].close)
        return cls.askers[family, source]

    @classmethod
    def quiet_groups(cls):
        """Waits until the server may multicast every record again (once a second per record)."""
        time.sleep(max(0.0, Served.last_group_reply + 1.05 - time.monotonic()))

    def ask(self, questions, timeout=1.0, count=1, **kw):
        """Sends one query; returns the group replies that carry its ID."""
        self.quiet_groups()
        Served.next_id += 1
        qid = Served.next_id
        self.asker.send(query(questions, id=qid, **kw))
        found = self.listener.wait(lambda m, s: m["qr"] and m["id"] == qid, timeout, count)
        if found:
            Served.last_group_reply = found[-1][0]
        return [p[2] for p in found]

    def assertReply(self, msg, answers, additional):
        self.assertTrue(msg["qr"] and msg["aa"])
        self.assertFalse(msg["rd"])
        self.assertEqual(msg["questions"], [])
        self.assertEqual(msg["answers"], answers)
        self.assertEqual(msg["authority"], [])
        self.assertEqual(msg["additional"], additional)


class Answers(Served):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.capture = Capture(cls.net.ifb)
        cls.addClassCleanup(cls.capture.close)
        # Queries start once both announcements went out, as those count as multicast too.
        ours = lambda m, s: s[0] == "192.0.2.1" and m["qr"] and m["id"] == 0  # noqa: E731
        Served.last_group_reply = cls.listener.wait(ours, 4, count=2)[-1][0]

    def test_answer_table(self):
        srv = (inst(), "SRV", 1, 3200, (0, 0, 3000, HOST))
        txt = (inst(), "TXT", 1, 3200, ["port=3000"])
        a, aaaa = (HOST, "A", 1, 120, "192.0.2.1"), (HOST, "AAAA", 1, 120, "2001:db8::1")
        rows = [
            ("enumeration", ENUM, "PTR", [(ENUM, "PTR", 1, 3200, SVC)], []),
            ("service", SVC, "PTR", [(SVC, "PTR", 1, 3200, inst())], [srv, txt, a, aaaa]),
            ("service asked for A", SVC, "A", [(SVC, "PTR", 1, 3200, inst())], [srv, txt, a, aaaa]),
            ("instance", inst(), "SRV", instance_records("2001:db8::1"), []),
            ("instance asked for ANY", inst(), "ANY", instance_records("2001:db8::1"), []),
            ("host name, A", HOST, "A", [a], [aaaa]),
            ("host name, AAAA", HOST, "AAAA", [aaaa], [a]),
            ("host name, ANY", HOST, "ANY", [a, aaaa], []),
        ]
        for what, name, qtype, answers, additional in rows:
            with self.subTest(what):
                replies = self.ask([(name, qtype, 1)], flags=0x0100)  # RD set; the reply clears it
                self.assertEqual(len(replies), 1)
                self.assertReply(replies[0], answers, additional)

    def test_no_reply(self):
        rows = [
            ("letter case differs", "_TallyBoard._tcp.local.", "PTR"),
            ("other service", "_http._tcp.local.", "PTR"),
        ]
        for what, name, qtype in rows:
            with self.subTest(what):
                self.assertEqual(self.ask([(name, qtype, 1)]), [])

    def test_questions_share_one_reply(self):
        replies = self.ask([(SVC, "PTR", 1), (HOST, "A", 1), (ENUM, "PTR", 1), (SVC, "PTR", 1)], count=2)
        self.assertEqual(len(replies), 1)
        self.assertEqual(replies[0]["answers"], [(SVC, "PTR", 1, 3200, inst()), (HOST, "A", 1, 120, "192.0.2.1"),
                                                 (ENUM, "PTR", 1, 3200, SVC)])
        self.assertEqual(len(replies[0]["additional"]), 3)

    def flood(self, qid, cls):
        """One 9 KB query: the instance's SRV question 1,490 times."""
        data = repeated_question(inst(), "SRV", cls, 1490, qid)
        self.assertLessEqual(len(data), 9000)
        return data

    def test_flood_of_questions_gets_one_reply_per_family(self):
        self.quiet_groups()
        self.asker.send(self.flood(901, 1))
        seen = self.capture.settle(lambda m: m["id"] == 901)
        Served.last_group_reply = time.monotonic()
        self.assertEqual(collections.Counter(p[1].name for p in seen), {"AF_INET": 1, "AF_INET6": 1})
        for p in seen:
            self.assertEqual(p[3]["answers"], instance_records("2001:db8::1"))
        # The same again within the second: those records just went out, nothing more does.
        self.asker.send(self.flood(902, 1))
        self.assertEqual(self.capture.settle(lambda m: m["id"] == 902), [])
        # Unicast asked for: one reply to the asker, none to the groups.
        self.asker.send(self.flood(903, 0x8001))
        replies = self.asker.replies(903, 1.0)
        self.assertEqual(len(replies), 1)
        self.assertEqual(replies[0][1]["answers"], instance_records("2001:db8::1"))
        self.assertEqual([p[2] for p in self.capture.settle(lambda m: m["id"] == 903)], ["192.0.2.1"])

    def test_off_link_senders_are_ignored(self):
        def replies_to(family, source):
            """Unicast and group replies (the unicast one counts for both) to a query from `source`."""
            asker = self.asker_for(family, source)
            self.quiet_groups()
            Served.next_id += 1
            qid = Served.next_id
            asker.send(query([(SVC, "PTR", 0x8001), (ENUM, "PTR", 1)], id=qid))
            unicast = asker.replies(qid, 0.5)
            seen = self.capture.settle(lambda m: m["id"] == qid and m["qr"])
            Served.last_group_reply = time.monotonic()
            return len(unicast), len(seen)

        # Namespace b also holds an address of another network, which namespace a reaches through b.
        rows = [(socket.AF_INET, "192.0.2.2", "198.51.100.2", "198.51.100.1", "198.51.100.0/24", []),
                (socket.AF_INET6, "2001:db8::2", "2001:db8:1::2", "2001:db8:1::1", "2001:db8:1::/64", ["nodad"])]
        for family, ours, other, joined, net, flags in rows:
            with self.subTest(family=family.name):
                prefix = net[net.index("/"):]
                mdnsnet.run("ip", "-n", self.net.b, "addr", "add", other + prefix, "dev", self.net.ifb, *flags)
                mdnsnet.run("ip", "-n", self.net.a, "route", "add", net, "via", ours)
                self.assertEqual(replies_to(family, other), (0, 0))
                self.assertEqual(replies_to(family, ours), (1, 3))
                # Once the server's link has an address in that network, the sender is on the link.
                mdnsnet.run("ip", "-n", self.net.a, "route", "del", net)
                mdnsnet.run("ip", "-n", self.net.a, "addr", "add", joined + prefix, "dev", self.net.ifa, *flags)
                self.addCleanup(mdnsnet.run, "ip", "-n", self.net.a, "addr", "del", joined + prefix, "dev", self.net.ifa)
                # The new address is announced at once and a second later: group replies wait for that.
                Served.last_group_reply = time.monotonic() + 1.0
                self.assertEqual(replies_to(family, other), (1, 3))

    def test_unicast_bit(self):
        for family in (socket.AF_INET, socket.AF_INET6):
            with self.subTest(family=family.name):
                asker = self.asker_for(family)
                Served.next_id += 1
                qid = Served.next_id
                asker.send(query([(SVC, "PTR", 0x8001)], id=qid))
                replies = asker.replies(qid, 1.0)
                self.assertEqual(len(replies), 1)
                self.assertIn(replies[0][0][0], self.net.addresses_a())
                self.assertEqual(replies[0][0][1], 5353)
                self.assertEqual(replies[0][1]["answers"], [(SVC, "PTR", 1, 3200, inst())])
                # ... and nothing to the group.
                self.assertEqual(self.listener.wait(lambda m, s: m["qr"] and m["id"] == qid, 0.3), [])

    def test_known_answer_suppression(self):
        rows = [
            ("service", SVC, inst(), 1600, False),
            ("service", SVC, inst(), 1599, True),
            ("service, other instance", SVC, inst("Other"), 3200, True),
            ("enumeration", ENUM, SVC, 1600, False),
            ("enumeration", ENUM, SVC, 1599, True),
        ]
        for what, name, target, ttl, answered in rows:
            with self.subTest(what, ttl=ttl):
                known = record(name, "PTR", ttl, encode_name(target))
                self.assertEqual(len(self.ask([(name, "PTR", 1)], answers=[known])), 1 if answered else 0)

    def test_probe_for_our_name_is_answered(self):
        probe = record(inst(), "SRV", 120, b"\0\0\0\0\x0b\xb8" + encode_name("other.local."))
        replies = self.ask([(inst(), "ANY", 1)], authority=[probe])
        self.assertEqual(len(replies), 1)
        self.assertEqual(replies[0]["answers"], instance_records("2001:db8::1"))

    def test_one_shot_query(self):
        for family in (socket.AF_INET, socket.AF_INET6):
            with self.subTest(family=family.name):
                asker = Asker(self.net.index_b, family, port=0)
                self.addCleanup(asker.close)
                self.quiet_groups()
                Served.next_id += 1
                qid = Served.next_id
                questions = [(HOST, "A", 1), (inst(), "SRV", 1)]
                asker.send(query(questions, id=qid))
                replies = asker.replies(qid, 1.0)
                self.assertEqual(len(replies), 1)
                sender, msg = replies[0]
                self.assertIn(sender[0], self.net.addresses_a())
                self.assertEqual(sender[1], 5353)
                self.assertEqual(msg["questions"], [(HOST, "A", 1), (inst(), "SRV", 1)])
                self.assertEqual(msg["answers"], [(HOST, "A", 1, 10, "192.0.2.1")] + [
                    (n, t, 1, 10, d) for n, t, _, _, d in instance_records("2001:db8::1")
                    if (t, d) != ("A", "192.0.2.1")])
                self.assertEqual(msg["additional"], [])
                self.assertEqual(self.listener.wait(lambda m, s: m["qr"] and m["id"] == qid, 0.3), [])

    def test_hostile_packets_change_nothing(self):
        header = lambda qd, an=0: bytes([0, 9, 0, 0, 0, qd, 0, an, 0, 0, 0, 0])  # noqa: E731
        hostile = [
            b"", b"\0" * 11, header(1), header(1) + b"\x05ab",
            header(1) + b"\xc0\x0c\0\x0c\0\x01",  # pointer to itself
            header(1) + b"\xc0\x0e\xc0\x0c\0\x0c\0\x01",  # two pointers in a loop
            header(0, 1) + b"\0\0\x01\0\x01\0\0\0\x01\xff\xff",  # rdlength past the end
            header(1) + encode_name(SVC) + b"\0\x0c\0\x01" + b"\0" * 9000,  # oversized
        ]
        rng = __import__("random").Random(5353)
        hostile += [bytes(rng.randrange(256) for _ in range(rng.randrange(12, 600))) for _ in range(300)]
        for i, data in enumerate(hostile):
            self.asker.send(data)
            if i % 50 == 49:
                time.sleep(0.05)  # stay below what the receive buffers hold
        time.sleep(0.2)
        self.assertEqual(self.server.p.poll(), None)
        self.assertEqual(len(self.ask([(SVC, "PTR", 1)])), 1)


class Lifecycle(Served):
    """Probes, announcements and the goodbye, on a link whose server has only a link-local IPv6."""

    global6 = False

    def test_probe_announce_goodbye(self):
        time.sleep(max(0, self.started + 4.0 - time.monotonic()))
        linklocal = [a for a in self.net.addresses_a() if a.startswith("fe80:")]
        self.assertEqual(len(linklocal), 1)
        ours = lambda m, s: s[0] == "192.0.2.1" and m["id"] == 0  # noqa: E731
        seen = self.listener.wait(ours, 1)
        probes = [(t, m) for t, _, m, _ in seen if not m["qr"]]
        announcements = [(t, m) for t, _, m, _ in seen if m["qr"]]
        # The host name first, then the instance naming it, three probes each, 250 ms apart.
        self.assertEqual(len(probes), 6)
        for i, (t, m) in enumerate(probes):
            if i:
                self.assertTrue(0.2 < t - probes[i - 1][0] < 0.4)
            self.assertEqual(m["answers"], [])
            if i < 3:
                self.assertEqual(m["questions"], [(HOST, "ANY", 1)])
                self.assertEqual(m["authority"], [(HOST, "A", 1, 120, "192.0.2.1"), (HOST, "AAAA", 1, 120, linklocal[0])])
            else:
                self.assertEqual(m["questions"], [(inst(), "ANY", 1)])
                self.assertEqual(m["authority"], [(inst(), "SRV", 1, 3200, (0, 0, 3000, HOST)),
                                                  (inst(), "TXT", 1, 3200, ["port=3000"])])
        self.assertEqual(len(announcements), 2)
        self.assertLess(probes[-1][0], announcements[0][0])
        self.assertTrue(0.9 < announcements[1][0] - announcements[0][0] < 1.5)
        for _, m in announcements:
            self.assertFalse(m["aa"])
            self.assertEqual(m["answers"], instance_records(linklocal[0], cls_addr=FLUSH))
            self.assertEqual(m["additional"], [])

        stopped_at = time.monotonic()
        self.assertEqual(self.server.stop(), 0)
        goodbye = self.listener.wait(lambda m, s: ours(m, s) and m["answers"] and m["answers"][0][3] == 0, 1)
        self.assertEqual(len(goodbye), 1)
        self.assertGreater(goodbye[0][0], stopped_at)
        self.assertEqual(goodbye[0][2]["answers"], instance_records(linklocal[0], cls_addr=FLUSH, ttl=0))
        # Stopped: no more answers.
        self.assertEqual(self.ask([(SVC, "PTR", 1)]), [])


class Browse(unittest.TestCase):
    """A real DNS-SD browser finds, resolves and loses the service."""

    def test_browser_finds_resolves_and_loses_the_service(self):
        from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

        with Pair() as net:
            zc = Zeroconf()
            self.addCleanup(zc.close)
            events = queue.Queue()
            ServiceBrowser(zc, SVC, handlers=[
                lambda zeroconf, service_type, name, state_change: events.put((state_change, name))])

            def next_event(timeout):
                try:
                    return events.get(timeout=timeout)
                except queue.Empty:
                    return None

            server = net.start(*command("Test Board", 3000))
            server.wait_for("[mdns] Registered")
            self.assertEqual(next_event(5), (ServiceStateChange.Added, inst()))
            info = zc.get_service_info(SVC, inst(), timeout=3000)
            self.assertIsNotNone(info)
            self.assertEqual(info.port, 3000)
            self.assertEqual(info.server, HOST)
            self.assertEqual(info.properties, {b"port": b"3000"})
            self.assertIn("192.0.2.1", info.parsed_addresses())
            self.assertIn("2001:db8::1", info.parsed_addresses())

            self.assertEqual(server.stop(), 0)
            self.assertEqual(next_event(3), (ServiceStateChange.Removed, inst()))


class Registration(unittest.TestCase):
    """Refusals with their exact texts, and names with dots at their ends."""

    def refused(self, proc, reason):
        self.assertEqual(proc.finish(), 1)
        self.assertIn(f"[init] mDNS warning: {reason}", proc.output())
        self.assertFalse(any("Registered" in line for line in proc.output()))

    def test_only_loopback_is_up(self):
        # Said at start; the responder waits for a link.
        proc = mdnsnet.Proc(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                             *command("Board", 3000)])
        self.addCleanup(proc.kill)
        proc.wait_for("[init] mDNS warning: no suitable network interfaces found")
        self.assertEqual(proc.stop(), 0)

    def test_refusals_on_a_working_link(self):
        rows = [
            ("", 3000, "failed to register mDNS service: Missing service instance name"),
            ("", 0, "failed to register mDNS service: Missing service instance name"),
            ("Board", 0, "failed to register mDNS service: Missing port"),
            # The SRV record holds 16 bits: a larger port must not be announced wrapped.
            ("Board", 70000, "failed to register mDNS service: Port 70000 is outside 1-65535"),
            ("Board", -1, "failed to register mDNS service: Port -1 is outside 1-65535"),
            # Beyond what a DNS label can hold, or nothing left once the dots are gone.
            ("x" * 64, 3000, "failed to register mDNS service: Invalid service instance name"),
            ("...", 3000, "failed to register mDNS service: Invalid service instance name"),
        ]
        with Pair() as net:
            for instance, port, reason in rows:
                with self.subTest(instance=instance, port=port):
                    self.refused(net.start(*command(instance, port)), reason)

    def test_host_name_unavailable(self):
        # A UTS namespace whose host name is only dots: nothing is left of it.
        sethost = "import ctypes; assert ctypes.CDLL(None).sethostname(b'...', 3) == 0"
        with Pair() as net:
            proc = net.start("unshare", "-u", "sh", "-c", f'/usr/bin/python3 -c "{sethost}" && exec "$@"', "sh",
                             *command("Board", 3000))
            self.refused(proc, "failed to register mDNS service: Could not determine host")

    def test_port_5353_taken(self):
        # Sockets bound without address reuse keep the responder from either family.
        block = ("import socket, sys, time\n"
                 "a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(('0.0.0.0', 5353))\n"
                 "b = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                 "b.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1); b.bind(('::', 5353))\n"
                 "print('ready', file=sys.stderr, flush=True); time.sleep(60)\n")
        with Pair() as net:
            net.start("/usr/bin/python3", "-c", block).wait_for("ready")
            self.refused(net.start(*command("Board", 3000)),
                         "failed to register mDNS service: No supported interface")

    def test_interfaces_without_addresses(self):
        # Two veths up in one namespace without IPv4 and with IPv6 off: nothing to announce.
        # That is said at start, and the responder waits. Once one of them has an address, the
        # other still counts as kept and nothing is said.
        ns = f"{mdnsnet.PREFIX}{os.getpid()}xbare"
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        mdnsnet.run("ip", "netns", "add", ns)
        mdnsnet.run("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                    "net.ipv6.conf.default.disable_ipv6=1")
        mdnsnet.run("ip", "-n", ns, "link", "add", "bare1", "type", "veth", "peer", "name", "bare2")
        for dev in ("bare1", "bare2"):
            mdnsnet.run("ip", "-n", ns, "link", "set", dev, "up")
        proc = mdnsnet.Proc(["ip", "netns", "exec", ns, *command("Board", 3000)])
        self.addCleanup(proc.kill)
        proc.wait_for("[init] mDNS warning: failed to register mDNS service: Could not determine host IP addresses")
        self.assertEqual(proc.stop(), 0)

        mdnsnet.run("ip", "-n", ns, "addr", "add", "192.0.2.1/24", "dev", "bare2")
        proc = mdnsnet.Proc(["ip", "netns", "exec", ns, *command("Board", 3000)])
        self.addCleanup(proc.kill)
        proc.wait_for("[mdns] Registered mDNS service: Board._tallyboard._tcp.local. on port 3000")
        self.assertEqual(proc.stop(), 0)
        self.assertFalse(any("warning" in line for line in proc.output()))

    def test_dots_at_the_ends_of_the_instance_name(self):
        with Pair() as net:
            asker = Asker(net.index_b)
            self.addCleanup(asker.close)
            server = net.start(*command("..Dotted Board..", 3000))
            line = server.wait_for("[mdns] Registered")
            self.assertEqual(line, "[mdns] Registered mDNS service: ..Dotted Board..._tallyboard._tcp.local. on port 3000")
            # Once the names are claimed (1.75 s at most), by unicast: the announcements that are
            # going out then hold back group replies.
            time.sleep(2.0)
            asker.send(query([(SVC, "PTR", 0x8001)], id=7))
            replies = asker.replies(7, 1)
            self.assertEqual(len(replies), 1)
            self.assertEqual(replies[0][1]["answers"], [(SVC, "PTR", 1, 3200, inst("Dotted Board"))])
            asker.send(query([(inst("Dotted Board"), "SRV", 0x8001)], id=8))
            replies = asker.replies(8, 1)
            self.assertEqual(replies[0][1]["answers"], instance_records("2001:db8::1", instance="Dotted Board"))
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    if not PROGRAM or os.geteuid() != 0:
        sys.exit("needs root and MDNS_PROGRAM")
    unittest.main(verbosity=2)
