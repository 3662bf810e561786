"""Hostile input over real sockets: endless chunk lines and heads are cut off, stalled clients harm
nobody, and pages of other sites cannot change the score."""
import json
import socket
import unittest

from harness import SharedServer, parse_response

CHUNKED = b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"


class HostileInput(SharedServer):

    def state(self):
        return self.s.request("GET", "/api/state")[2]

    def send_until_answered(self, head, filler, limit=8 << 20):
        """Sends `head`, then `filler` bytes until the server answers or closes; returns what it answered
        and how much was sent. The server must stop reading long before `limit`."""
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as c:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
            c.sendall(head)
            sent = len(head)
            piece = filler * 4096
            try:
                while sent < limit:
                    c.sendall(piece)
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                return c.recv(200), sent
            except ConnectionResetError:
                return b"", sent

    def test_endless_lines_are_cut_off_and_the_server_goes_on(self):
        before = self.state()
        cases = [
            ("chunk extension", CHUNKED + b"1;", b"a", b"HTTP/1.1 400 "),
            ("chunk size", CHUNKED, b"0", b"HTTP/1.1 400 "),
            ("trailer", CHUNKED + b"0\r\nX-Trailer: ", b"a", b"HTTP/1.1 400 "),
            ("header line", b"GET /api/state HTTP/1.1\r\nHost: x\r\nCookie: ", b"c", b"HTTP/1.1 431 "),
        ]
        for name, head, filler, answer in cases:
            with self.subTest(name):
                reply, sent = self.send_until_answered(head, filler)
                self.assertLess(sent, 8 << 20)  # the server closed instead of reading on
                self.assertTrue(reply == b"" or reply.startswith(answer), reply)
        self.assertEqual(self.state(), before)

    def test_heads_of_real_clients_pass(self):
        cookie = "; ".join(f"c{i}={'v' * 100}" for i in range(100))  # 10 KiB of cookies
        status, _, body = self.s.request("GET", "/api/state", headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b'{"current_round":'))

    def test_stalled_heads_stay_open_and_others_are_served(self):
        stalled = []
        try:
            for _ in range(50):
                c = socket.create_connection(("127.0.0.1", self.s.port), timeout=10)
                c.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * 15000)
                stalled.append(c)
            status, _, body = self.s.request("GET", "/api/")
            self.assertEqual(status, 200)
            # No time-outs: a client that stopped halfway is still answered when it goes on.
            stalled[0].sendall(b"\r\nConnection: close\r\n\r\n")
            out = b""
            while chunk := stalled[0].recv(65536):
                out += chunk
            self.assertEqual(parse_response(out)[0], 200)
        finally:
            for c in stalled:
                c.close()


class Framing(SharedServer):
    """Requests whose end two parties could read differently: each hides a reset after its head."""

    SMUGGLED = b"POST /api/reset HTTP/1.1\r\nHost: x\r\n\r\n"

    def setUp(self):
        self.s.request("POST", "/api/score?team=red")  # something for a reset to destroy

    def state(self):
        return self.s.request("GET", "/api/state")[2]

    def test_unknown_or_misplaced_codings_and_two_hosts_get_400_and_the_end(self):
        before = self.state()
        heads = [
            b"Transfer-Encoding: gzip\r\n",
            b"Transfer-Encoding: identity\r\n",
            b"Transfer-Encoding: xchunked\r\n",
            b"Transfer-Encoding: chunked, gzip\r\n",
            b"Transfer-Encoding: chunked;ext=1\r\n",
            b"Transfer-Encoding: br, chunked\r\n",
            b"Transfer-Encoding: \r\n",
            b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
            b"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n",
            b"Content-Length: 0\r\nTransfer-Encoding: gzip\r\n",
            b"Host: y\r\n",  # a second Host
        ]
        for head in heads:
            with self.subTest(head):
                reply = self.s.raw(b"POST /api/score?team=green HTTP/1.1\r\nHost: x\r\n" + head + b"\r\n" + self.SMUGGLED)
                self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply)
                self.assertEqual(reply.count(b"HTTP/1.1 "), 1, reply)  # then closed: nothing more was read
                self.assertEqual(self.state(), before)

    def test_chunked_and_length_bodies_are_read_as_bodies(self):
        before = json.loads(self.state())
        chunk = b"%x\r\n" % len(self.SMUGGLED) + self.SMUGGLED + b"\r\n0\r\n\r\n"
        bodies = [
            b"Transfer-Encoding: chunked\r\n\r\n" + chunk,
            b"Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk,
            b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
            b"Content-Length: %d\r\n\r\n" % len(self.SMUGGLED) + self.SMUGGLED,
        ]
        for i, body in enumerate(bodies, 1):
            with self.subTest(body):
                reply = self.s.raw(b"POST /api/score?team=green HTTP/1.1\r\nHost: x\r\n" + body +
                                   b"GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(reply.count(b"HTTP/1.1 200 OK\r\n"), 2, reply)
                state = json.loads(reply[reply.rindex(b"\r\n\r\n") + 4:])
                self.assertEqual((state["red_score"], state["green_score"]),
                                 (before["red_score"], before["green_score"] + i))


class CrossSite(SharedServer):

    def test_pages_of_other_sites_cannot_change_the_score(self):
        host = f"127.0.0.1:{self.s.port}"
        self.assertEqual(self.s.request("POST", "/api/score?team=red")[0], 200)
        before = self.s.request("GET", "/api/state")[2]
        refused = [
            {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"},
            {"Origin": "http://evil.example"},  # a browser without Sec-Fetch-Site
            {"Origin": f"http://127.0.0.1:{self.s.port + 1}"},
        ]
        for headers in refused:
            with self.subTest(headers):
                status, got, body = self.s.request("POST", "/api/reset", headers={"Host": host, **headers})
                self.assertEqual(status, 403)
                self.assertEqual(got["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(body, b"cross-origin request refused\n")
        self.assertEqual(self.s.request("GET", "/api/state")[2], before)

    def test_browser_changes_for_public_host_names_are_refused(self):
        hosts = [
            ("rebind.attacker.example:3000", False),
            ("attacker.example", False),
            ("example.com.", False),
            ("tallyboard.local.example", False),
            ("box.localhost", False),
            ("127.0.0.1:3000", True),
            ("192.168.1.20", True),
            ("[::1]:3000", True),
            ("[fe80::1%25eth0]", True),
            ("localhost:3000", True),
            ("tallyboard", True),
            ("scoreboard.local:3000", True),
            ("Scoreboard.LOCAL.", True),
            ("pi.lan", True),
            ("pi.home.arpa", True),
            ("box.internal", True),
            ("box.localdomain", True),
        ]
        for host, allowed in hosts:
            for browser in [{"Sec-Fetch-Site": "same-origin"}, {"Origin": f"http://{host}"}]:
                with self.subTest(host=host, browser=browser):
                    before = self.s.request("GET", "/api/state")[2]
                    status, _, body = self.s.request("POST", "/api/score?team=red", headers={"Host": host, **browser})
                    if allowed:
                        self.assertEqual(status, 200)
                    else:
                        self.assertEqual((status, body), (403, b"request to a non-local host name refused\n"))
                        self.assertEqual(self.s.request("GET", "/api/state")[2], before)
        # Clients that are no browser page, and reads, are served for any name.
        public = {"Host": "scores.example.com"}
        self.assertEqual(self.s.request("POST", "/api/score?team=red", headers=public)[0], 200)
        self.assertEqual(self.s.request("GET", "/api/state", headers={**public, "Sec-Fetch-Site": "same-origin"})[0], 200)
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=5) as c:
            c.sendall(b"GET /ws HTTP/1.1\r\nHost: scores.example.com\r\nSec-Fetch-Site: same-origin\r\n"
                      b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Version: 13\r\n\r\n")
            self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 101 Switching Protocols\r\n"))

    def test_the_page_itself_other_programs_and_readers_pass(self):
        host = f"127.0.0.1:{self.s.port}"
        same = {"Host": host, "Origin": f"http://{host}", "Sec-Fetch-Site": "same-origin"}
        self.assertEqual(self.s.request("POST", "/api/next", headers=same)[0], 200)
        self.assertEqual(self.s.request("POST", "/api/next", headers={"Host": host, "Origin": f"http://{host}"})[0], 200)
        self.assertEqual(self.s.request("POST", "/api/next")[0], 200)  # no browser: neither header
        evil = {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}
        self.assertEqual(self.s.request("GET", "/api/state", headers=evil)[0], 200)
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=5) as c:
            c.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
                      b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Version: 13\r\n\r\n")
            self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 101 Switching Protocols\r\n"))


if __name__ == "__main__":
    unittest.main()
