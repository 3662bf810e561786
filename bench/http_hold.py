"""What hostile clients can make the HTTP server hold: resident memory growth of the program under an
endless chunk-extension line and under many stalled request heads, beside the growth from as many idle
connections (the anchor, measured in the same run). Run by bench/http_hold.sh inside a private
network namespace; each scenario gets a fresh program. Usage: http_hold.py BINARY [BINARY...]"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CONNECTIONS = 100
CHUNK_LINE = 64 << 20  # bytes of "1;aaaa..." offered on one connection
LISTEN_LINE = re.compile(rb"\[httpapi\] Starting HTTP server on .*:(\d+)\n")
CHUNKED = b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def settled_rss(pid):
    """VmRSS once it has stopped moving (bounded: 3 s)."""
    last = rss_kb(pid)
    for _ in range(30):
        time.sleep(0.1)
        now = rss_kb(pid)
        if now == last:
            return now
        last = now
    return last


def start(binary):
    tmp = tempfile.mkdtemp(prefix="tb-hold-")
    proc = subprocess.Popen([binary, "-port", "0", "-bind", "127.0.0.1", "-data", tmp, "-usb=false"],
                            stderr=subprocess.PIPE)
    err = b""
    deadline = time.monotonic() + 10
    while not (m := LISTEN_LINE.search(err)):
        if time.monotonic() > deadline:
            raise RuntimeError(f"no listening line: {err!r}")
        err += os.read(proc.stderr.fileno(), 4096)
    return proc, int(m.group(1)), tmp


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def idle(port):
    return [connect(port) for _ in range(CONNECTIONS)], "-"


def chunk_line(port):
    """One connection offers CHUNK_LINE bytes of one chunk-size line; sends stop when the server closes."""
    c = connect(port)
    c.sendall(CHUNKED)
    piece = b"a" * (256 << 10)
    sent = 0
    try:
        while sent < CHUNK_LINE:
            c.sendall(piece)
            sent += len(piece)
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        c.settimeout(1)
        answer = c.recv(100).split(b"\r\n")[0].decode() or "closed"
    except (ConnectionResetError, socket.timeout):
        answer = "closed" if sent < CHUNK_LINE else "no answer"
    if sent < CHUNK_LINE:
        return [c], f"{answer}; closed after {sent >> 20} MiB sent (the kernel's buffers took most)"
    return [c], f"{answer}; all {sent >> 20} MiB taken, still open"


def stalled_heads(size):
    def scenario(port):
        """CONNECTIONS connections each send `size` bytes of one header line and stop."""
        socks, cut = [], 0
        for _ in range(CONNECTIONS):
            c = connect(port)
            socks.append(c)
            try:
                c.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * size)
            except (BrokenPipeError, ConnectionResetError):
                cut += 1  # answered and closed while the client was still sending
                continue
            time.sleep(0.01)
            c.setblocking(False)
            try:
                cut += c.recv(100).startswith(b"HTTP/1.1 431")
            except (BlockingIOError, ConnectionResetError):
                pass
        return socks, f"{cut} answered 431 and closed" if cut else "all held open"
    return scenario


def stalled_bodies(port):
    """CONNECTIONS connections each send a whole head of just under 16 KiB in 4-byte fields, and no body."""
    head = b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n" + b"a:\r\n" * 3900 + b"\r\n"
    socks = [connect(port) for _ in range(CONNECTIONS)]
    for c in socks:
        c.sendall(head)
    time.sleep(0.3)
    return socks, "all held open"


SCENARIOS = [
    (f"{CONNECTIONS} idle connections (anchor)", idle),
    (f"1 connection, {CHUNK_LINE >> 20} MiB chunk-extension line", chunk_line),
    (f"{CONNECTIONS} connections, 900 KiB header line, stalled", stalled_heads(900 << 10)),
    (f"{CONNECTIONS} connections, 15 KiB header line, stalled", stalled_heads(15 << 10)),
    (f"{CONNECTIONS} connections, 15 KiB head of tiny fields, body stalled", stalled_bodies),
]


def measure(binary, scenario):
    proc, port, tmp = start(binary)
    try:
        base = settled_rss(proc.pid)
        socks, note = scenario(port)
        grown = settled_rss(proc.pid) - base
        for c in socks:
            c.close()
        return grown, note
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    binaries = sys.argv[1:]
    for binary in binaries:
        print(f"\n{binary}")
        print(f"  {'scenario':<62} {'RSS growth':>11} {'per conn.':>10} {'x anchor':>9}  what the client saw")
        anchor = None
        for name, scenario in SCENARIOS:
            grown, note = measure(binary, scenario)
            if anchor is None:
                anchor = max(grown, 1)
            conns = 1 if scenario is chunk_line else CONNECTIONS
            print(f"  {name:<62} {grown / 1024:>8.1f} MB {grown / conns:>7.1f} KB {grown / anchor:>9.1f}  {note}")


if __name__ == "__main__":
    main()
