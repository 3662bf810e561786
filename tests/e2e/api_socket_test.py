"""The JSON API over real sockets: framing, connection reuse, malformed input."""
import socket
import unittest

from harness import SharedServer, parse_response

ALLOWED_HEADERS = {"date", "content-length", "content-type", "x-content-type-options", "location", "connection",
                   "cache-control"}


class ApiOverSockets(SharedServer):

    def test_replies_carry_only_their_own_headers(self):
        cases = [
            ("GET", "/api/state", 200, "application/json", None),
            ("POST", "/api/score?team=green", 200, "text/plain; charset=utf-8", None),
            ("GET", "/api/score", 405, "text/plain; charset=utf-8", "nosniff"),
            ("POST", "/api/score?team=x", 400, "text/plain; charset=utf-8", "nosniff"),
            ("OPTIONS", "/api/", 200, "application/json", None),
        ]
        for method, target, status, ctype, nosniff in cases:
            with self.subTest(target=target):
                got, headers, body = self.s.request(method, target)
                self.assertEqual(got, status)
                self.assertEqual(headers["content-type"], ctype)
                self.assertEqual(headers.get("x-content-type-options"), nosniff)
                self.assertEqual(int(headers["content-length"]), len(body))
                self.assertIn("date", headers)
                self.assertLessEqual(set(headers), ALLOWED_HEADERS)

    def test_head_is_get_without_body_and_state_refuses_it(self):
        status, headers, body = self.s.request("HEAD", "/api/")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(int(headers["content-length"]), len(self.s.request("GET", "/api/")[2]))
        self.assertEqual(self.s.request("HEAD", "/api/state")[0], 405)

    def test_raw_paths_are_cleaned_by_the_server(self):
        status, headers, _ = self.s.request("GET", "/api/../api/state?x=1")
        self.assertEqual((status, headers["location"]), (301, "/api/state?x=1"))
        status, headers, _ = self.s.request("GET", "/api")
        self.assertEqual((status, headers["location"]), (301, "/api/"))
        self.assertEqual(self.s.request("GET", "*")[0], 400)

    def test_one_connection_serves_many_requests_and_ignores_bodies(self):
        reqs = b"".join([
            b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nteam=green!",
            b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            b"GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        ])
        before = self.s.request("GET", "/api/state")[2]
        out = self.s.raw(reqs)
        self.assertEqual(out.count(b"HTTP/1.1 200 OK\r\n"), 3)
        red = int(before.split(b'"red_score":')[1].split(b",")[0])
        self.assertIn(b'"red_score":%d' % (red + 2), out)

    def test_refused_team_keeps_the_connection(self):
        out = self.s.raw(b"POST /api/score?team=blue HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /api/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"))
        self.assertIn(b"HTTP/1.1 200 OK\r\n", out)

    def test_malformed_requests_get_400_and_the_server_goes_on(self):
        bad = [
            b"GARBAGE\r\n\r\n",
            b"GET /api/state HTTP/9.9\r\n\r\n",
            b"GET /api/state HTTP/1.1\r\nno colon here\r\n\r\n",
            b"GET /api/state HTTP/1.1\r\n\r\n",  # HTTP/1.1 without Host
            b"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST /api/score?team=red HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n",
        ]
        before = self.s.request("GET", "/api/state")[2]
        for raw in bad:
            with self.subTest(raw=raw):
                self.assertTrue(self.s.raw(raw).startswith(b"HTTP/1.1 400 Bad Request\r\n"))
        oversized = b"GET /api/state HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.s.port)) as c:
            try:
                c.sendall(oversized)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 431 "))
        self.assertEqual(self.s.request("GET", "/api/state")[2], before)

    def test_client_that_vanishes_mid_request_harms_nobody(self):
        for part in [b"POST /api/sc", b"GET /api/state HTTP/1.1\r\nHost:"]:
            with socket.create_connection(("127.0.0.1", self.s.port)) as c:
                c.sendall(part)
        status, _, body = self.s.request("GET", "/api/state")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b'{"current_round":'))

    def test_http10_client_gets_its_reply_and_the_close(self):
        out = self.s.raw(b"GET /api/state HTTP/1.0\r\n\r\n")
        status, _, body = parse_response(out)
        self.assertEqual(status, 200)
        self.assertTrue(out.startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertTrue(body.endswith(b"}\n"))


if __name__ == "__main__":
    unittest.main()
