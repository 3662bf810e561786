"""Starts the built tallyboard as a user would and talks to it over loopback."""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("TALLYBOARD", os.path.join(os.path.dirname(__file__), "../../build/cmd/tallyboard/tallyboard"))
LISTEN_LINE = re.compile(rb"\[httpapi\] Starting HTTP server on (.*):(\d+)\n")


class Server:
    """One run of the program; `port` is known once the listening line has appeared."""

    def __init__(self, *args, data=None, cwd=None, wait=True, wrap=(), env=None):
        """`wrap` goes before the program's own command line (prlimit ..., unshare ...); `env` is
        added to the environment."""
        self.tmp = tempfile.mkdtemp(prefix="tb-e2e-")
        self.data = data if data is not None else os.path.join(self.tmp, "data")
        argv = [*wrap, BINARY, "-port", "0", "-usb=false", *args]
        if data is not False and not any(a.startswith("-data") for a in args):
            argv += ["-data", self.data]
        self.proc = subprocess.Popen(argv, stderr=subprocess.PIPE, cwd=cwd or self.tmp,
                                     env={**os.environ, **(env or {})})
        self.err = b""
        self.port = None
        if wait:
            match = self.wait_for(LISTEN_LINE)
            self.port = int(match.group(2))

    def wait_for(self, pattern, timeout=10.0):
        """Reads standard error until `pattern` (bytes regex) matches; returns the match."""
        if isinstance(pattern, bytes):
            pattern = re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = pattern.search(self.err)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern.pattern!r} in stderr: {self.err!r}")
            ready, _, _ = select.select([self.proc.stderr], [], [], left)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"stderr closed before {pattern.pattern!r}: {self.err!r}")
                self.err += chunk

    def settle(self, seconds=0.2):
        """Collects what stderr says within `seconds`."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([self.proc.stderr], [], [], left)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 65536)
                if not chunk:
                    break
                self.err += chunk
        return self.err

    def await_signal_wait(self, timeout=5.0):
        """Waits until the main thread sits in its signal wait: the listening line comes from the serving
        thread, and a signal before that wait ends the program the default way."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            try:
                with open(f"/proc/{self.proc.pid}/wchan") as f:
                    if "sigtimedwait" in f.read():
                        return
            except OSError:
                return
            time.sleep(0.01)

    def stop(self, sig=signal.SIGTERM):
        """Signals the program and returns its exit status and everything it wrote."""
        if self.proc.poll() is None:
            self.await_signal_wait()
            self.proc.send_signal(sig)
        _, rest = self.proc.communicate(timeout=10)
        self.err += rest
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def request(self, method, target, body=b"", headers=None, timeout=5.0):
        """One HTTP/1.1 request on a fresh connection; returns (status, headers dict, body bytes)."""
        hdrs = {"Host": "localhost", "Connection": "close", **(headers or {})}
        if body:
            hdrs["Content-Length"] = str(len(body))
        raw = f"{method} {target} HTTP/1.1\r\n".encode()
        raw += b"".join(f"{k}: {v}\r\n".encode() for k, v in hdrs.items()) + b"\r\n" + body
        return parse_response(self.raw(raw, timeout), method == "HEAD")

    def raw(self, data, timeout=5.0):
        """Sends bytes and reads until the server closes the connection."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            out = b""
            while chunk := s.recv(65536):
                out += chunk
            return out


def open_page(address, timeout=5.0):
    """A page's live channel: the WebSocket handshake on a raw socket, its 101 reply read."""
    c = socket.create_connection(address, timeout=timeout)
    c.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    reply = b""
    while not reply.endswith(b"\r\n\r\n"):
        chunk = c.recv(1)
        if not chunk:
            raise AssertionError(f"closed during the handshake: {reply!r}")
        reply += chunk
    if not reply.startswith(b"HTTP/1.1 101 "):
        raise AssertionError(reply)
    return c


def read_frame(c):
    """The payload of the next text frame the server sends (unmasked, shorter than 64 KiB)."""
    def exactly(n):
        out = b""
        while len(out) < n:
            chunk = c.recv(n - len(out))
            if not chunk:
                raise AssertionError(f"closed after {out!r}")
            out += chunk
        return out
    head = exactly(2)
    n = head[1] & 0x7F
    if n == 126:
        n = int.from_bytes(exactly(2), "big")
    return exactly(n)


class SharedServer(unittest.TestCase):
    """Cases that share one run of the program, `self.s`."""

    @classmethod
    def setUpClass(cls):
        cls.s = Server()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()


class OwnServers(unittest.TestCase):
    """Cases that start runs of their own with `self.start`; each run ends with its case."""

    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    def start(self, *args, **kw):
        s = Server(*args, **kw)
        self.servers.append(s)
        return s


def parse_response(raw, head=False):
    head_bytes, _, rest = raw.partition(b"\r\n\r\n")
    lines = head_bytes.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = 0 if head else int(headers.get("content-length", len(rest)))
    return status, headers, rest[:length]
