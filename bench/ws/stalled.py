"""What pages that never read cost the server: a game of 2,000 finished rounds (each document about
40 KB), PAGES WebSocket clients with a 2 KB receive buffer that never read, one client that reads
every document, and CHANGES changes. Prints, per binary, the server's resident memory before the
pages join, right after the changes and SETTLE seconds later, its peak, the server's connections
still established on its port with their unsent bytes, and whether the reading client got every
document in order. Runs inside a private network namespace (see stalled.sh).
Usage: stalled.py PAGES CHANGES SETTLE BINARY..."""

import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith(field + ":")).split()[1])


def upgrade(port, rcvbuf=None):
    sock = socket.socket()
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET /ws HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: {KEY}\r\n\r\n".encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(1)
        if not chunk:
            raise SystemExit("upgrade refused")
        reply += chunk
    return sock


class Reader:
    """Reads every frame of one page without blocking the changes."""

    def __init__(self, port):
        self.sock = upgrade(port)
        self.sock.setblocking(False)
        self.buf = b""
        self.scores = []

    def pump(self, timeout=0.0):
        if not select.select([self.sock], [], [], timeout)[0]:
            return
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise SystemExit("the reading page was closed")
        self.buf += chunk
        while len(self.buf) >= 2:
            n, head = self.buf[1] & 0x7F, 2
            if n >= 126:
                head += 2 if n == 126 else 8
                if len(self.buf) < head:
                    return
                n = int.from_bytes(self.buf[2:head], "big")
            if len(self.buf) < head + n:
                return
            doc = self.buf[head:head + n]
            self.scores.append(int(re.search(rb'"red_score":(\d+)', doc).group(1)))
            self.buf = self.buf[head + n:]


def established(port):
    """The server's established connections on its port and their unsent bytes (Send-Q)."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in out.splitlines() if line.strip()]
    return len(rows), sum(int(r[1]) for r in rows)


def run(binary, pages, changes, settle):
    tmp = tempfile.mkdtemp(prefix="tb-stalled-", dir="/dev/shm")
    data = os.path.join(tmp, "data")
    os.mkdir(data)
    rounds = [{"Red": i % 3, "Green": i % 5} for i in range(2000)]
    with open(os.path.join(data, "state.json"), "w") as f:
        json.dump({"current_round": 2001, "rounds": rounds, "red_score": 0, "green_score": 0}, f)
    proc = subprocess.Popen([binary, "-port", "0", "-bind", "127.0.0.1", "-data", data, "-usb=false",
                             "-instance", "stalled"], stderr=subprocess.PIPE)
    try:
        err = b""
        while not (m := re.search(rb"Starting HTTP server on .*:(\d+)\n", err)):
            chunk = proc.stderr.read1(65536)
            if not chunk:
                raise SystemExit(f"{binary} did not start: {err!r}")
            err += chunk
        port = int(m.group(1))
        control = socket.create_connection(("127.0.0.1", port))
        reader = Reader(port)
        time.sleep(0.5)
        before = status(proc.pid, "VmRSS")
        stalled = [upgrade(port, 2048) for _ in range(pages)]
        time.sleep(0.5)
        for _ in range(changes):
            control.sendall(b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
            reply = b""
            while not re.search(rb"\r\n\r\n.*\}", reply, re.S):
                reader.pump()
                if select.select([control], [], [], 0.001)[0]:
                    reply += control.recv(65536)
        deadline = time.monotonic() + 30
        while len(reader.scores) < changes and time.monotonic() < deadline:
            reader.pump(0.1)
        after = status(proc.pid, "VmRSS")
        conns_after, unsent_after = established(port)
        end = time.monotonic() + settle
        while time.monotonic() < end:
            reader.pump(0.1)
        settled = status(proc.pid, "VmRSS")
        conns, unsent = established(port)
        in_order = reader.scores == list(range(1, changes + 1))
        print(f"{binary}: rss_before_kb={before} rss_after_changes_kb={after} rss_after_{settle}s_kb={settled} "
              f"rss_peak_kb={status(proc.pid, 'VmHWM')} established_after_changes={conns_after} "
              f"unsent_after_changes_bytes={unsent_after} established_after_{settle}s={conns} "
              f"unsent_after_{settle}s_bytes={unsent} reader_documents={len(reader.scores)} reader_in_order={in_order}",
              flush=True)
        for s in stalled:
            s.close()
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    pages, changes, settle = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    print(f"load average before: {open('/proc/loadavg').read().split()[:3]}", flush=True)
    for binary in sys.argv[4:]:
        run(binary, pages, changes, settle)
    print(f"load average after: {open('/proc/loadavg').read().split()[:3]}", flush=True)


if __name__ == "__main__":
    main()
