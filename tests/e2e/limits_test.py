"""A small box under many connections, through the real program: at the connection limit the longest
idle connections make room for new clients, while live pages stay and get their pushes."""
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time

from durability_test import SHIM
from harness import OwnServers, open_page, read_frame

LIMIT_LINE = re.compile(rb"\[httpapi\] Connection limit reached \((\d+) connections\); closed (\d+) idle connections to make room\n")


def answer(c):
    """Reads one reply to a request sent with "Connection: close"."""
    out = b""
    while chunk := c.recv(65536):
        out += chunk
    return out


class ConnectionLimit(OwnServers):

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    def test_a_new_client_always_gets_in_and_pages_stay(self):
        s = self.start(wrap=["prlimit", "--nofile=1024:1024"])
        s.wait_for(b"[httpapi] Connection limit: 896 connections (open-file limit 1024, memory ")
        address = ("127.0.0.1", s.port)
        pages = [open_page(address) for _ in range(3)]
        flood = []
        try:
            # Idle connections that never send a byte, more than the limit: the rest wait in the backlog.
            for _ in range(1200):
                flood.append(socket.create_connection(address, timeout=10))
            time.sleep(0.5)

            for method, target, expect in [("GET", "/", b"<!DOCTYPE html>"),
                                            ("POST", "/api/score?team=red", b'{"status":"ok","team":"rot","score":1}')]:
                t0 = time.monotonic()
                with socket.create_connection(address, timeout=10) as c:
                    c.sendall(f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                    reply = answer(c)
                took = time.monotonic() - t0
                print(f"\n{method} {target} at the limit answered in {took * 1000:.0f} ms")
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
                self.assertIn(expect, reply)
                self.assertLess(took, 2.0)

            # The pages were not closed to make room, and got the change.
            for p in pages:
                p.settimeout(5)
                self.assertEqual(json.loads(read_frame(p))["red_score"], 1)

            # The oldest idle connections were closed (their clients see the end), the newest are open.
            flood[0].settimeout(5)
            self.assertEqual(flood[0].recv(1), b"")
            flood[-1].sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertIn(b'"red_score":1', answer(flood[-1]))

            # Logged once for the burst, with the number closed, and not again within the minute.
            m = s.wait_for(LIMIT_LINE)
            self.assertEqual(int(m.group(1)), 896)
            self.assertGreater(int(m.group(2)), 0)
            more = [socket.create_connection(address, timeout=10) for _ in range(100)]
            flood += more
            with socket.create_connection(address, timeout=10) as c:
                c.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(answer(c).startswith(b"HTTP/1.1 200 OK\r\n"))
            s.settle(0.3)
            self.assertEqual(s.err.count(b"Connection limit reached"), 1, s.err)
        finally:
            for c in flood + pages:
                c.close()
        self.assertIsNone(s.proc.poll())

    def test_requests_being_answered_stay_and_stalled_heads_go(self):
        # Every save takes 1.5 s, so a change waits that long for its reply.
        tmp = tempfile.mkdtemp(prefix="tb-shim-")
        self.addCleanup(shutil.rmtree, tmp)
        with open(os.path.join(tmp, "shim.c"), "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", f"{tmp}/shim.so", f"{tmp}/shim.c", "-ldl"], check=True)
        s = self.start(wrap=["prlimit", "--nofile=1024:1024"],
                       env={"LD_PRELOAD": f"{tmp}/shim.so", "SLOW_FSYNC_MS": "1500", "SLOW_FSYNC_LOG": f"{tmp}/syncs"})
        address = ("127.0.0.1", s.port)
        change = socket.create_connection(address, timeout=10)
        stalled = socket.create_connection(address, timeout=10)
        flood = []
        try:
            change.sendall(b"POST /api/score?team=green HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            stalled.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * 8000)
            time.sleep(0.2)
            # The two oldest connections: the change waiting for its save, and a head never finished.
            for _ in range(1000):
                flood.append(socket.create_connection(address, timeout=10))
            self.assertEqual(answer(stalled), b"")  # closed to make room, unanswered
            reply = answer(change)
            self.assertTrue(reply.endswith(b'{"status":"ok","team":"gruen","score":1}'), reply)
        finally:
            for c in flood + [change, stalled]:
                c.close()


if __name__ == "__main__":
    unittest.main()
