"""The live channel of the built program, seen by a WebSocket client library (Debian's
python3-websockets) and by raw sockets. Runs in a private network namespace:
    TALLYBOARD=build/cmd/tallyboard/tallyboard \
    unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 tests/ws/ws_e2e.py [Class]'"""

import asyncio
import base64
import hashlib
import json
import os
import re
import select
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Server  # noqa: E402

SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
READ_ERROR = b"[ws] read error: "
DROPPED = b"[ws] page dropped: more than 1048576 bytes unsent\n"
# The hub takes a new connection right after the 101 reply is written; a change made before
# that reaches the page would not be sent to it.
JOIN = 0.3


def accept_of(key):
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


def switching(accept):
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode()


def frame(doc):
    n = len(doc)
    if n <= 125:
        return bytes([0x81, n]) + doc
    if n <= 0xFFFF:
        return bytes([0x81, 126]) + struct.pack(">H", n) + doc
    return bytes([0x81, 127]) + struct.pack(">Q", n) + doc


def masked(opcode, payload):
    """A client frame, as a browser would send it."""
    mask = b"\x01\x02\x03\x04"
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_exactly(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise AssertionError(f"connection closed after {out!r}")
        out += chunk
    return out


def nothing_arrives(sock, seconds=JOIN):
    """True when the server neither sends anything nor closes within `seconds`."""
    sock.settimeout(seconds)
    try:
        sock.recv(1)
        return False
    except socket.timeout:
        return True


def server_closes(sock, timeout=5.0):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False


class Live(unittest.TestCase):
    def setUp(self):
        self.s = Server("-instance", "x")
        self.addCleanup(self.s.close)

    def state(self):
        status, _, body = self.s.request("GET", "/api/state")
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"\n"))
        return body[:-1]

    def change(self, target):
        self.assertEqual(self.s.request("POST", target)[0], 200)

    def connect(self, after_request=b""):
        """A page on a raw socket after its upgrade, once the hub has it. `after_request` goes out
        with the request, so the HTTP server reads it with the request and hands it on."""
        sock = socket.create_connection(("127.0.0.1", self.s.port))
        self.addCleanup(sock.close)
        sock.sendall(f"GET /ws HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: {SAMPLE_KEY}\r\n\r\n".encode() + after_request)
        self.assertEqual(read_exactly(sock, len(switching(SAMPLE_ACCEPT))), switching(SAMPLE_ACCEPT))
        time.sleep(JOIN)
        return sock

    def log_count(self, text):
        return self.s.settle(0).count(text)

    def wait_log_count(self, text, n, timeout=5.0):
        deadline = time.monotonic() + timeout
        while self.log_count(text) < n and time.monotonic() < deadline:
            self.s.settle(0.05)


class Handshake(Live):
    def test_key_alone_upgrades_with_exactly_the_reply_headers(self):
        cases = [
            ("browser request", "GET", f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {SAMPLE_KEY}\r\n"
             "Sec-WebSocket-Version: 13\r\nOrigin: http://x\r\nSec-WebSocket-Protocol: chat\r\n", SAMPLE_ACCEPT),
            ("any method, no upgrade header", "POST", f"Sec-WebSocket-Key: {SAMPLE_KEY}\r\n", SAMPLE_ACCEPT),
            ("name in lower case, odd version", "DELETE",
             f"sec-websocket-key: {SAMPLE_KEY}\r\nSec-WebSocket-Version: 99\r\n", SAMPLE_ACCEPT),
            ("key used as received", "GET", "Sec-WebSocket-Key: not base64, kept as sent!\r\n",
             accept_of("not base64, kept as sent!")),
            ("first of two keys", "GET", f"Sec-WebSocket-Key: {SAMPLE_KEY}\r\nSec-WebSocket-Key: other\r\n",
             SAMPLE_ACCEPT),
        ]
        for name, method, headers, accept in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.s.port)) as sock:
                sock.sendall(f"{method} /ws HTTP/1.1\r\nHost: x\r\n{headers}\r\n".encode())
                want = switching(accept)
                self.assertEqual(read_exactly(sock, len(want)), want)
                self.assertTrue(nothing_arrives(sock), "bytes after the 101 reply")
        self.assertNotIn(b"[ws]", self.s.settle())

    def test_missing_key_gets_an_empty_200_and_a_log_line(self):
        cases = [("no key", {"Upgrade": "websocket", "Sec-WebSocket-Version": "13"}), ("empty key", {"Sec-WebSocket-Key": ""})]
        for name, headers in cases:
            with self.subTest(name):
                status, reply_headers, body = self.s.request("GET", "/ws", headers=headers)
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(reply_headers.get("content-length"), "0")
                self.assertNotIn("upgrade", reply_headers)
                self.assertNotIn("content-type", reply_headers)
        self.wait_log_count(b"[ws] upgrade failed: missing Sec-WebSocket-Key\n", len(cases))
        self.assertEqual(self.log_count(b"[ws] upgrade failed: missing Sec-WebSocket-Key\n"), len(cases))


class Push(Live):
    def test_pages_get_each_change_in_order_and_nothing_when_they_join(self):
        self.change("/api/score?team=red")  # a state worth sending, had joining sent one

        async def run():
            url = f"ws://127.0.0.1:{self.s.port}/ws"
            # The server answers no close frame; the client gives up waiting for one soon.
            async with websockets.connect(url, close_timeout=0.2) as a, websockets.connect(url, close_timeout=0.2) as b:
                for page in (a, b):
                    with self.assertRaises(asyncio.TimeoutError):
                        await asyncio.wait_for(page.recv(), JOIN)
                states = []
                for target in ("/api/score?team=red", "/api/next", "/api/score?team=green"):
                    self.change(target)
                    states.append(self.state().decode())
                for page in (a, b):
                    got = [await asyncio.wait_for(page.recv(), 5) for _ in states]
                    self.assertEqual(got, states)  # str: text messages
                    with self.assertRaises(asyncio.TimeoutError):
                        await asyncio.wait_for(page.recv(), JOIN)

        asyncio.run(run())

    def test_each_document_is_one_unmasked_text_frame(self):
        sock = self.connect()
        # Every finished round makes the document longer: from the one-byte length to the 16-bit one.
        sizes = []
        for target in ["/api/score?team=green"] + ["/api/next"] * 5:
            self.change(target)
            doc = self.state()
            sizes.append(len(doc))
            want = frame(doc)
            self.assertEqual(read_exactly(sock, len(want)), want)
        self.assertLessEqual(sizes[0], 125)
        self.assertGreaterEqual(sizes[-1], 126)
        self.assertTrue(nothing_arrives(sock))


class Reader(Live):
    def test_client_bytes_are_ignored_and_an_orderly_close_ends_quietly(self):
        sock = self.connect()
        for chunk in [b"hello\r\n", b"\r\n", b"\xff\x00anything\n", masked(0x9, b"ping"), masked(0x8, b"\x03\xe8"),
                      b"x" * 100000]:
            sock.sendall(chunk)
        self.change("/api/score?team=red")
        want = frame(self.state())
        self.assertEqual(read_exactly(sock, len(want)), want)  # no pong, no close frame before it
        self.assertTrue(nothing_arrives(sock))
        sock.shutdown(socket.SHUT_WR)
        self.assertTrue(server_closes(sock), "the writer closes once the connection is unregistered")
        self.assertNotIn(b"[ws]", self.s.settle(JOIN))

    def test_only_a_failed_read_before_the_blank_line_is_logged(self):
        # (what the client sends with its request, then in pieces, how it ends, logged)
        cases = [
            (b"", [], "close", False),
            (b"", [b"line\n"], "close", False),
            (b"", [b"x\r\n", b"\r\n"], "reset", False),
            (b"", [b"\r\n"], "reset", False),
            (b"", [b"x\r", b"\n\r", b"\n", b"\xff"], "reset", False),
            (b"x\r\n\r", [b"\n"], "reset", False),
            (b"", [b"line\n"], "reset", True),
            (b"", [b"\n", b"\n"], "reset", True),
            (b"", [b"\r\r\n", b"a\r\n"], "reset", True),
            (b"x\n", [], "reset", True),
        ]
        for with_request, pieces, end, logged in cases:
            with self.subTest(with_request=with_request, pieces=pieces, end=end):
                before = self.log_count(READ_ERROR)
                sock = self.connect(with_request)
                for piece in pieces:
                    sock.sendall(piece)
                    time.sleep(0.05)
                if end == "close":
                    sock.shutdown(socket.SHUT_WR)
                    self.assertTrue(server_closes(sock))
                else:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                if logged:
                    self.wait_log_count(READ_ERROR, before + 1)
                self.s.settle(JOIN)
                self.assertEqual(self.log_count(READ_ERROR), before + (1 if logged else 0), self.s.err)

    def test_memory_does_not_grow_with_what_a_client_sends(self):
        sock = self.connect()
        def rss():
            with open(f"/proc/{self.s.proc.pid}/status") as f:
                return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

        before = rss()
        chunk = b"y" * (1 << 20)  # one line of 64 MiB, never ended
        for _ in range(64):
            sock.sendall(chunk)
        time.sleep(0.5)  # what the network still held is read by now
        self.change("/api/next")
        want = frame(self.state())
        self.assertEqual(read_exactly(sock, len(want)), want)
        self.assertLess(rss() - before, 8 << 10, "kB of resident memory grown")


class Stalled(unittest.TestCase):
    """Pages that stop reading while documents are big: a game of 2,000 finished rounds makes each
    document about 40 KB."""

    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="tb-e2e-ws-")
        self.addCleanup(shutil.rmtree, tmp, True)
        data = os.path.join(tmp, "data")
        os.mkdir(data)
        rounds = [{"Red": i % 3, "Green": i % 5} for i in range(2000)]
        with open(os.path.join(data, "state.json"), "w") as f:
            json.dump({"current_round": 2001, "rounds": rounds, "red_score": 0, "green_score": 0}, f)
        self.s = Server("-instance", "x", data=data)
        self.addCleanup(self.s.close)

    def page(self, rcvbuf=None):
        sock = socket.socket()
        self.addCleanup(sock.close)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.connect(("127.0.0.1", self.s.port))
        sock.sendall(f"GET /ws HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: {SAMPLE_KEY}\r\n\r\n".encode())
        self.assertEqual(read_exactly(sock, len(switching(SAMPLE_ACCEPT))), switching(SAMPLE_ACCEPT))
        return sock

    def rss_kb(self):
        with open(f"/proc/{self.s.proc.pid}/status") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

    def test_a_page_that_never_reads_is_reset_and_logged_once_while_the_others_get_everything(self):
        reader = self.page()
        reader.setblocking(False)
        stalled = [self.page(2048) for _ in range(3)]
        time.sleep(JOIN)
        before = self.rss_kb()

        # Changes on one keep-alive connection, the reading page read meanwhile.
        changes, got, buf = 200, [], b""
        control = socket.create_connection(("127.0.0.1", self.s.port))
        self.addCleanup(control.close)
        def pump(timeout=0.0):
            nonlocal buf
            if select.select([reader], [], [], timeout)[0]:
                chunk = reader.recv(1 << 20)
                self.assertTrue(chunk, "the reading page was closed")
                buf += chunk
            while len(buf) >= 4 and len(buf) >= 4 + int.from_bytes(buf[2:4], "big"):
                n = int.from_bytes(buf[2:4], "big")
                self.assertEqual(buf[:2], b"\x81\x7e")
                got.append(int(re.search(rb'"red_score":(\d+)', buf[4:4 + n]).group(1)))
                buf = buf[4 + n:]
        for _ in range(changes):
            control.sendall(b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
            reply = b""
            while not reply.endswith(b"}"):
                pump()
                if select.select([control], [], [], 0.001)[0]:
                    reply += control.recv(65536)
        deadline = time.monotonic() + 10
        while len(got) < changes and time.monotonic() < deadline:
            pump(0.1)
        self.assertEqual(got, list(range(1, changes + 1)))

        # Each stalled page gets what the network held, then a reset, not an orderly end.
        for sock in stalled:
            sock.settimeout(5)
            with self.assertRaises(ConnectionResetError):
                while sock.recv(1 << 20):
                    pass
        err = self.s.settle(JOIN)
        self.assertEqual(err.count(DROPPED), len(stalled), err)
        self.assertEqual(err.count(b"[ws]"), len(stalled), "a dropped page is logged once")
        # Nothing is held for them any more: without the reset each would keep about 1 MiB queued
        # and 2 MiB in the kernel, and hold the documents it owes.
        self.assertLess(self.rss_kb() - before, 4 << 10, "kB of resident memory grown")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
