"""Several boxes at one venue: namespaces on a bridge, each box under the host name "scorebox"
(UTS namespaces), python3-zeroconf and raw sockets as the peer, avahi-daemon as another
responder. Run as root with Debian's python:
    MDNS_PROGRAM=build/tests/mdns/mdns_driver /usr/bin/python3 tests/mdns/venue_e2e.py [Class]
Times that the note asks for are printed as "figure: ..." lines."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdnsnet  # noqa: E402
from mdnsnet import Asker, Capture, Listener, Venue, encode_name, query, record  # noqa: E402

PROGRAM = os.environ.get("MDNS_PROGRAM", "")
SVC = "_tallyboard._tcp.local."
FIRST = 'Name "tallyboard" is in use on the network; announcing as "tallyboard (2)"'
HOST_RENAMED = 'Host name "scorebox.local" is in use on the network; announcing as "scorebox-2.local"'


def inst(name="tallyboard"):
    return f"{name}.{SVC}"


def figure(text):
    print(f"figure: {text}", file=sys.stderr, flush=True)


def announced_by(address, instance="tallyboard"):
    """An announcement of the instance from `address`."""
    return lambda m, s: (s[0] == address and m["qr"] and m["id"] == 0 and
                         any(r[0] == inst(instance) and r[1] == "SRV" and r[3] > 0 for r in m["answers"]))


def renames(proc):
    return [line for line in proc.output() if "is in use on the network" in line]


class Boxes(unittest.TestCase):
    def setUp(self):
        self.venue = Venue().__enter__()
        self.addCleanup(self.venue.__exit__)
        self.listener = Listener(self.venue.index)
        self.addCleanup(self.listener.close)

    def start(self, ns, instance="tallyboard", port=3000, **kw):
        return self.venue.start(ns, PROGRAM, instance, str(port), **kw)

    def one_shot(self, name, qtype="A", timeout=0.3, index=None, source="192.0.2.2"):
        """A query from a high port; every reply that comes in time, as (sender, message)."""
        asker = Asker(index or self.venue.index, socket.AF_INET, source, port=0)
        try:
            asker.send(query([(name, qtype, 1)], id=0x5151))
            return asker.replies(0x5151, timeout)
        finally:
            asker.close()

    def host_addresses(self, host, timeout=0.3):
        """The IPv4 addresses that the venue gives for a host name."""
        return sorted(r[4] for _, m in self.one_shot(host, timeout=timeout) for r in m["answers"] if r[1] == "A")

    def browse(self, count, timeout=8.0):
        """What a browser lists and resolves once `count` entries are there: {instance: (server, IPv4s, port)}."""
        from zeroconf import ServiceBrowser, Zeroconf
        zc = Zeroconf(interfaces=["192.0.2.2"])
        try:
            names = set()
            ServiceBrowser(zc, SVC, handlers=[lambda zeroconf, service_type, name, state_change: names.add(name)])
            deadline = time.monotonic() + timeout
            while len(names) < count and time.monotonic() < deadline:
                time.sleep(0.1)
            found = {}
            for name in sorted(names):
                info = zc.get_service_info(SVC, name, timeout=3000)
                self.assertIsNotNone(info, name)
                found[name] = (info.server, sorted(a for a in info.parsed_addresses() if ":" not in a), info.port)
            return found
        finally:
            zc.close()

    def claimed(self, address, started, instance="tallyboard", timeout=6.0):
        """Seconds from `started` to the first announcement of the instance from `address`."""
        seen = self.listener.wait(announced_by(address, instance), timeout)
        self.assertTrue(seen, f"no announcement of {instance!r} from {address}")
        return seen[0][0] - started


class SecondBox(Boxes):
    def test_later_boxes_are_renamed_and_each_entry_leads_to_its_own_box(self):
        a = self.venue.box("a", "192.0.2.11/24")
        b = self.venue.box("b", "192.0.2.12/24")
        c = self.venue.box("c", "192.0.2.13/24")
        started = time.monotonic()
        first = self.start(a)
        took = self.claimed("192.0.2.11", started)
        figure(f"start to a claimed name, no conflict: {took:.2f} s")

        # Another host name: the instance alone is renamed, in one line.
        started = time.monotonic()
        second = self.start(c, host="court3")
        took = self.claimed("192.0.2.13", started, "tallyboard (2)")
        figure(f"start to a claimed name, instance renamed once: {took:.2f} s")
        self.assertEqual(renames(second), [f"[mdns] {FIRST}"])

        # The same host name: that one first, then the instance, twice.
        started = time.monotonic()
        third = self.start(b)
        took = self.claimed("192.0.2.12", started, "tallyboard (3)")
        figure(f"start to a claimed name, host name renamed once and instance twice: {took:.2f} s")
        self.assertEqual(renames(third), [
            f"[mdns] {HOST_RENAMED}", f"[mdns] {FIRST}",
            '[mdns] Name "tallyboard (2)" is in use on the network; announcing as "tallyboard (3)"'])
        self.assertEqual(renames(first), [])

        self.assertEqual(self.browse(3), {
            inst(): ("scorebox.local.", ["192.0.2.11"], 3000),
            inst("tallyboard (2)"): ("court3.local.", ["192.0.2.13"], 3000),
            inst("tallyboard (3)"): ("scorebox-2.local.", ["192.0.2.12"], 3000),
        })
        self.assertEqual(self.host_addresses("scorebox.local."), ["192.0.2.11"])
        self.assertEqual(self.host_addresses("scorebox-2.local."), ["192.0.2.12"])
        self.assertEqual(self.host_addresses("court3.local."), ["192.0.2.13"])


    def test_scoreboards_on_one_box_share_its_host_name_and_answer_each_for_its_own(self):
        a = self.venue.box("a", "192.0.2.11/24")
        started = time.monotonic()
        courts = [self.start(a, "court1", 3001), self.start(a, "court2", 3002)]
        self.claimed("192.0.2.11", started, "court1")
        self.claimed("192.0.2.11", started, "court2")
        # One more under a name already taken on this box: the instance alone is renamed.
        courts.append(self.start(a, "court1", 3003))
        self.claimed("192.0.2.11", started, "court1 (2)")
        self.assertEqual([renames(p) for p in courts],
                         [[], [], ['[mdns] Name "court1" is in use on the network; announcing as "court1 (2)"']])
        self.assertEqual(self.browse(3), {
            inst("court1"): ("scorebox.local.", ["192.0.2.11"], 3001),
            inst("court2"): ("scorebox.local.", ["192.0.2.11"], 3002),
            inst("court1 (2)"): ("scorebox.local.", ["192.0.2.11"], 3003),
        })


class BothAtOnce(Boxes):
    def test_two_boxes_started_together_end_with_names_of_their_own_and_keep_them(self):
        a = self.venue.box("a", "192.0.2.11/24")
        b = self.venue.box("b", "192.0.2.12/24")
        boxes = [self.start(a), self.start(b)]
        for address in ("192.0.2.11", "192.0.2.12"):
            seen = self.listener.wait(lambda m, s: s[0] == address and m["qr"] and m["id"] == 0 and
                                      any(r[1] == "SRV" and r[3] > 0 for r in m["answers"]), 8)
            self.assertTrue(seen, address)
        # Exactly one of them renamed, both names.
        self.assertEqual(sorted(len(renames(p)) for p in boxes), [0, 2])
        mapping = self.browse(2)
        self.assertEqual(sorted(mapping), sorted([inst(), inst("tallyboard (2)")]))
        self.assertEqual(sorted(v[1][0] for v in mapping.values()), ["192.0.2.11", "192.0.2.12"])
        hosts = {server: self.host_addresses(server) for server, _, _ in mapping.values()}
        self.assertEqual(hosts, {server: addresses for server, addresses, _ in mapping.values()})

        # No flapping: the same 20 s later, and nobody renamed again.
        time.sleep(20)
        self.assertEqual(self.browse(2), mapping)
        self.assertEqual(sorted(len(renames(p)) for p in boxes), [0, 2])


class Avahi(Boxes):
    """avahi-daemon in a namespace of its own, with a private /run and D-Bus system bus."""

    def start_avahi(self, ns, host="scorebox"):
        conf = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, conf, True)
        os.mkdir(f"{conf}/services")
        with open(f"{conf}/avahi-daemon.conf", "w") as f:
            f.write(f"[server]\nhost-name={host}\nuse-ipv6=yes\nallow-interfaces=eth0\n"
                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
        with open(f"{conf}/services/tallyboard.service", "w") as f:
            f.write('<?xml version="1.0" standalone="no"?>\n<service-group><name>tallyboard</name>'
                    "<service><type>_tallyboard._tcp</type><port>3000</port>"
                    "<txt-record>port=3000</txt-record></service></service-group>\n")
        script = ('mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon && '
                  'chown avahi:avahi /run/avahi-daemon && mount --bind "$0/services" /etc/avahi/services && '
                  'dbus-daemon --system --fork && exec avahi-daemon --no-chroot --no-rlimits -f "$0/avahi-daemon.conf"')
        proc = mdnsnet.Proc(["ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private",
                             "sh", "-c", script, conf])
        self.venue.procs.append(proc)
        proc.wait_for("Server startup complete", 10)
        proc.wait_for('Service "tallyboard"', 10)
        return proc

    def test_a_name_that_avahi_already_publishes_is_left_to_it(self):
        c = self.venue.box("c", "192.0.2.13/24")
        a = self.venue.box("a", "192.0.2.11/24")
        avahi = self.start_avahi(c)
        started = time.monotonic()
        box = self.start(a)
        box.wait_for(FIRST)
        self.assertEqual(renames(box), [f"[mdns] {HOST_RENAMED}", f"[mdns] {FIRST}"])
        self.claimed("192.0.2.11", started, "tallyboard (2)")
        self.assertEqual(self.browse(2), {
            inst(): ("scorebox.local.", ["192.0.2.13"], 3000),
            inst("tallyboard (2)"): ("scorebox-2.local.", ["192.0.2.11"], 3000),
        })
        self.assertFalse([line for line in avahi.output() if "onflict" in line])

    def test_avahi_on_the_same_box_keeps_working_beside_it(self):
        # One host name for both, answered by both with the same addresses: no conflict.
        a = self.venue.box("a", "192.0.2.11/24")
        avahi = self.start_avahi(a)
        started = time.monotonic()
        box = self.start(a, "court 1")
        self.claimed("192.0.2.11", started, "court 1")
        self.assertEqual(renames(box), [])
        self.assertEqual(self.browse(2), {
            inst(): ("scorebox.local.", ["192.0.2.11"], 3000),
            inst("court 1"): ("scorebox.local.", ["192.0.2.11"], 3000),
        })
        self.assertEqual(self.host_addresses("scorebox.local."), ["192.0.2.11", "192.0.2.11"])
        self.assertFalse([line for line in avahi.output() if "onflict" in line])


class Changes(Boxes):
    def test_a_conflicting_record_after_announcing_means_probing_again(self):
        a = self.venue.box("a", "192.0.2.11/24")
        box = self.start(a)
        self.claimed("192.0.2.11", time.monotonic())
        time.sleep(1.2)  # both announcements out
        # Another responder says it holds the name; it answers the probe that follows too.
        rival = Asker(self.venue.index)
        self.addCleanup(rival.close)
        srv = record(inst(), "SRV", 3200, b"\0\0\0\0\x0f\xa0" + encode_name("other.local."), cls=0x8001)
        claim = b"\0\0\x84\0\0\0\0\x01\0\0\0\0" + srv
        sent = time.monotonic()
        rival.send(claim)
        probe = lambda m, s: s[0] == "192.0.2.11" and not m["qr"] and m["questions"] == [(inst(), "ANY", 1)]  # noqa: E731
        before = len(self.listener.wait(probe, 0))
        seen = [p for p in self.listener.wait(probe, 3, count=before + 1) if p[0] > sent]
        self.assertTrue(seen)
        figure(f"conflicting record to probing again: {seen[0][0] - sent:.2f} s")
        rival.send(claim)
        box.wait_for(FIRST, 3)
        self.claimed("192.0.2.11", sent, "tallyboard (2)")

    def test_a_changed_address_is_answered_and_announced(self):
        a = self.venue.box("a", "192.0.2.11/24")
        self.start(a)
        self.claimed("192.0.2.11", time.monotonic())
        self.assertEqual(self.host_addresses("scorebox.local."), ["192.0.2.11"])
        self.venue.address(a, "del", "192.0.2.11/24")
        changed = time.monotonic()
        self.venue.address(a, "add", "192.0.2.51/24")
        while self.host_addresses("scorebox.local.", timeout=0.02) != ["192.0.2.51"]:
            self.assertLess(time.monotonic() - changed, 5)
        figure(f"address change to answers with the new one: {time.monotonic() - changed:.2f} s")
        self.assertTrue(self.listener.wait(announced_by("192.0.2.51"), 2))

    def test_a_link_without_an_address_at_start_is_used_once_it_has_one(self):
        a = self.venue.box("a", ipv6=False)
        box = self.start(a)
        box.wait_for("[init] mDNS warning: failed to register mDNS service: Could not determine host IP addresses")
        time.sleep(1)
        added = time.monotonic()
        self.venue.address(a, "add", "192.0.2.11/24")
        took = self.claimed("192.0.2.11", added)
        figure(f"first address on a link to a claimed name: {took:.2f} s")
        self.assertEqual(self.browse(1), {inst(): ("scorebox.local.", ["192.0.2.11"], 3000)})

    def test_a_link_that_comes_up_later_is_used(self):
        a = self.venue.box("a", "192.0.2.11/24", up=False)
        box = self.start(a)
        box.wait_for("[init] mDNS warning: no suitable network interfaces found")
        time.sleep(1)
        mdnsnet.run("ip", "-n", a, "link", "set", "eth0", "up")
        self.claimed("192.0.2.11", time.monotonic())
        self.assertEqual(self.host_addresses("scorebox.local."), ["192.0.2.11"])

    def test_a_box_on_two_links_answers_each_with_its_own_address(self):
        a = self.venue.box("a", "192.0.2.11/24")
        self.venue.join(a, "198.51.100.11/24", bridge="br2", ifname="eth1")
        self.start(a)
        self.claimed("192.0.2.11", time.monotonic())
        capture2 = Capture("eth1")
        self.addCleanup(capture2.close)
        time.sleep(1.5)  # the announcements are out on both links
        rows = [(self.venue.index, "192.0.2.2", "192.0.2.11"), (self.venue.index2, "198.51.100.2", "198.51.100.11")]
        for index, source, expected in rows:
            with self.subTest(link=source):
                replies = self.one_shot("scorebox.local.", "A", index=index, source=source)
                self.assertEqual([(s[0], [r[4] for r in m["answers"]]) for s, m in replies], [(expected, [expected])])
        # A group query on the first link is answered there only.
        asker = Asker(self.venue.index)
        self.addCleanup(asker.close)
        asker.send(query([("scorebox.local.", "A", 1)], id=0x7777))
        answered = self.listener.wait(lambda m, s: m["qr"] and m["id"] == 0x7777, 1)
        self.assertEqual([(s, [r[4] for r in m["answers"]]) for _, s, m, _ in answered],
                         [(("192.0.2.11", 5353), ["192.0.2.11"])])
        self.assertEqual(capture2.settle(lambda m: m["id"] == 0x7777), [])


if __name__ == "__main__":
    if not PROGRAM or os.geteuid() != 0:
        sys.exit("needs root and MDNS_PROGRAM")
    unittest.main(verbosity=2)
