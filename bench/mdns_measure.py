"""Figures of the mDNS responder, measured on a veth link between two namespaces this script
creates: time from start to the first probe and announcement on the wire, and the size of every
message kind. Usage (root): /usr/bin/python3 bench/mdns_measure.py PROGRAM [RUNS]"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mdns"))
from mdnsnet import Asker, Listener, Pair, query  # noqa: E402

SVC = "_tallyboard._tcp.local."
ENUM = "_services._dns-sd._udp.local."
program = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
ours = lambda m, s: s[0] == "192.0.2.1" and m["id"] == 0  # noqa: E731



first_probe, first_announcement, registered = [], [], []
sizes = {}
for run in range(runs):
    with Pair() as net:
        listener = Listener(net.index_b)
        asker = Asker(net.index_b)
        start = time.monotonic()
        server = net.start(program, "Test Board", "3000")
        server.wait_for("[mdns] Registered")
        registered.append(time.monotonic() - start)
        probe = listener.wait(lambda m, s: ours(m, s) and not m["qr"], 2)
        announcement = listener.wait(lambda m, s: ours(m, s) and m["qr"], 2)
        first_probe.append(probe[0][0] - start)
        first_announcement.append(announcement[0][0] - start)
        if run == 0:
            sizes["probe"] = probe[0][3]
            sizes["announcement"] = announcement[0][3]
            for kind, name, qtype in (("reply: enumeration", ENUM, "PTR"), ("reply: service", SVC, "PTR"),
                                      ("reply: instance", "Test Board." + SVC, "SRV")):
                qid = 500 + len(sizes)
                asker.send(query([(name, qtype, 1)], id=qid))
                sizes[kind] = listener.wait(lambda m, s: m["qr"] and m["id"] == qid, 1)[0][3]
            server.stop()
            bye = listener.wait(lambda m, s: ours(m, s) and m["answers"] and m["answers"][0][3] == 0, 1)
            sizes["goodbye"] = bye[0][3]
        else:
            server.stop()
        listener.close()
        asker.close()


def show(label, values):
    ms = [v * 1000 for v in values]
    print(f"{label:<42} median {statistics.median(ms):7.1f} ms   min {min(ms):7.1f}   max {max(ms):7.1f}")


print(f"start of the program to ... ({runs} runs, one IPv4 and one IPv6 address)")
show("  'Registered' log line", registered)
show("  first probe on the wire", first_probe)
show("  first announcement on the wire", first_announcement)
print("message sizes (UDP payload, bytes)")
for kind, size in sizes.items():
    print(f"  {kind:<40} {size}")
