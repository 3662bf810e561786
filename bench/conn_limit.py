"""Run by bench/conn_limit.sh: memory at the connection limit and time to get in at the limit."""
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from http_hold import settled_rss

LIMIT_LINE = re.compile(rb"\[httpapi\] Connection limit: (\d+) connections \(open-file limit (\d+), memory (\d+) MiB\)\n")
GET = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


class Program:
    def __init__(self, binary, nofile):
        self.tmp = tempfile.mkdtemp(prefix="tb-limit-")
        self.proc = subprocess.Popen(["prlimit", f"--nofile={nofile}:{nofile}", binary, "-port", "0", "-bind",
                                      "127.0.0.1", "-data", self.tmp, "-usb=false"], stderr=subprocess.PIPE)
        err = b""
        deadline = time.monotonic() + 10
        while not (m := LIMIT_LINE.search(err)):
            if time.monotonic() > deadline:
                raise RuntimeError(f"no limit line: {err!r}")
            err += os.read(self.proc.stderr.fileno(), 4096)
        self.port = int(re.search(rb"Starting HTTP server on .*:(\d+)\n", err).group(1))
        self.limit, self.memory_mib = int(m.group(1)), int(m.group(3))

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def fill(port, n, send):
    socks = []
    for _ in range(n):
        c = connect(port)
        if send:
            c.sendall(send)
        socks.append(c)
    return socks


def memory(binary, nofile, send):
    p = Program(binary, nofile)
    try:
        base = settled_rss(p.proc.pid)
        socks = fill(p.port, p.limit - 16, send)  # every place but the descriptors the program holds itself
        grown = settled_rss(p.proc.pid) - base
        for c in socks:
            c.close()
        return grown, len(socks)
    finally:
        p.close()


def answer_time(port):
    t0 = time.monotonic()
    with connect(port) as c:
        c.sendall(GET)
        reply = b""
        while chunk := c.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200 OK"), reply[:100]
    return time.monotonic() - t0


def get_in(binary, nofile, flood):
    """Fresh GET / below the limit (anchor), then right after `flood` idle connections beyond the limit."""
    p = Program(binary, nofile)
    try:
        below = statistics.median(answer_time(p.port) for _ in range(20))
        socks = fill(p.port, p.limit, None)
        at = []
        for _ in range(5):
            socks += fill(p.port, flood, None)  # they wait in the backlog ahead of the fresh client
            at.append(answer_time(p.port))
        for c in socks:
            c.close()
        return below, at
    finally:
        p.close()


def main():
    binary, nofile = sys.argv[1], int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * nofile + 1024), hard))
    print(f"{binary}, open-file limit {nofile}")
    stalled_line = b"GET /api/state HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * (16 * 1024 - 100)
    stalled_fields = (b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n" + b"a:\r\n" * 3990
                      + b"\r\n")
    anchor = None
    print(f"  {'connections at the limit':<52} {'RSS growth':>10} {'per conn.':>10} {'x anchor':>9}")
    for name, send in [("idle (anchor)", None), ("16 KiB header line, stalled", stalled_line),
                       ("16 KiB head of tiny fields, body stalled", stalled_fields)]:
        grown, n = memory(binary, nofile, send)
        anchor = anchor or max(grown, 1)
        print(f"  {f'{n} {name}':<52} {grown / 1024:>7.1f} MB {grown / n:>7.1f} KB {grown / anchor:>9.1f}")
    p = Program(binary, hard)
    print(f"  limit derived here: {p.limit} connections (memory {p.memory_mib} MiB, open-file limit {hard})")
    p.close()
    below, at = get_in(binary, nofile, 300)
    print(f"  fresh GET / below the limit: {below * 1000:.2f} ms (median of 20, anchor); at the limit behind 300 "
          f"new idle connections: {', '.join(f'{t * 1000:.0f}' for t in at)} ms ({max(at) / below:.0f}x anchor at most)")


if __name__ == "__main__":
    main()
