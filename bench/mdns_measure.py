"""Figures of the mDNS responder, measured on a veth link between two namespaces this script
creates: time from start to the first probe and announcement on the wire, the size of every
message kind, and what a flood of questions makes it send.
Usage (root): /usr/bin/python3 bench/mdns_measure.py PROGRAM [RUNS]"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mdns"))
from mdnsnet import Asker, Capture, Listener, Pair, query, repeated_question  # noqa: E402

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
        # Announced once the host name and then the instance are claimed (three probes each).
        announcement = listener.wait(lambda m, s: ours(m, s) and m["qr"], 4)
        first_probe.append(probe[0][0] - start)
        first_announcement.append(announcement[0][0] - start)
        if run == 0:
            sizes["probe"] = probe[0][3]
            sizes["announcement"] = announcement[0][3]
            # A record goes to the group at most once a second: replies wait for the announcements.
            last = listener.wait(lambda m, s: ours(m, s) and m["qr"], 4, count=2)[-1][0]
            for kind, name, qtype in (("reply: enumeration", ENUM, "PTR"), ("reply: service", SVC, "PTR"),
                                      ("reply: instance", "Test Board." + SVC, "SRV")):
                time.sleep(max(0.0, last + 1.05 - time.monotonic()))
                last = time.monotonic()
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


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# One query of 1,490 copies of the instance's SRV question (9 KB), as any host on the link can
# send it; replies counted on the asker's side of the link, both families, group and unicast.
print("replies to one 9 KB query of 1,490 copies of the instance's SRV question")
with Pair() as net:
    capture = Capture(net.ifb)
    asker = Asker(net.index_b)
    server = net.start(program, "Test Board", "3000")
    server.wait_for("[mdns] Registered")
    time.sleep(4.5)  # past the claim, the announcements and the second after them
    for label, cls, qid in (("group reply asked for", 1, 700), ("unicast reply asked for", 0x8001, 701)):
        data = repeated_question("Test Board." + SVC, "SRV", cls, 1490, qid)
        asker.send(data)
        seen = capture.settle(lambda m: m["qr"] and m["id"] == qid, quiet=0.5, timeout=20)
        size = sum(p[4] for p in seen)
        print(f"  {label:<26} {len(seen):5d} datagrams {size:8d} bytes UDP payload ({sum(p[5] for p in seen)} IP)"
              f"   x{size / len(data):.2f} the query's {len(data)} bytes")
        time.sleep(1.1)
    # Sixty such queries within one second, and the responder's CPU time for them.
    ids = range(800, 860)
    cpu = cpu_seconds(server.p.pid)
    start = time.monotonic()
    for i, qid in enumerate(ids):
        time.sleep(max(0.0, start + i / 60 - time.monotonic()))
        asker.send(repeated_question("Test Board." + SVC, "SRV", 1, 1490, qid))
    seen = capture.settle(lambda m: m["qr"] and m["id"] in ids, quiet=0.5, timeout=30)
    cpu = cpu_seconds(server.p.pid) - cpu
    size = sum(p[4] for p in seen)
    print(f"  {'60 of them in one second':<26} {len(seen):5d} datagrams {size:8d} bytes UDP payload "
          f"({sum(p[5] for p in seen)} IP)   x{size / (60 * len(data)):.2f} the queries' bytes; "
          f"{len({p[3]['id'] for p in seen})} queries answered; responder CPU {cpu:.2f} s")
    server.stop()
    capture.close()
    asker.close()
