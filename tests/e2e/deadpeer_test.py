"""Peers that vanish without a word, through the real program: a client in a namespace of its own,
joined to the server's by a veth pair, loses its link and is killed; its connections on the server
end within about two minutes, and its page leaves the live channel. Live clients keep theirs.
Slow by nature (the kernel's keep-alive probes); runs beside the other tests."""
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import OwnServers, open_page, read_frame

CLIENT = r"""
import socket, sys, time
sys.path.insert(0, sys.argv[3])
from harness import open_page
address = (sys.argv[1], int(sys.argv[2]))
http = socket.create_connection(address)
http.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n")
http.recv(4096)
page = open_page(address)
print(http.getsockname()[1], page.getsockname()[1], flush=True)
time.sleep(600)
"""


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def established_from(address):
    """The client ports of the server's established connections from `address` (IPv4-mapped, as the
    server listens on both families)."""
    out = subprocess.run(["ss", "-tnH", "state", "established"], capture_output=True, text=True, check=True).stdout
    return {int(m) for m in re.findall(rf"\s\[::ffff:{re.escape(address)}\]:(\d+)\s*$", out, re.M)}


class DeadPeer(OwnServers):

    def test_connections_of_a_vanished_peer_end_and_live_ones_stay(self):
        # The client's namespace, held by a process of its own so that it outlives the client.
        holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        time.sleep(0.2)
        run("ip", "link", "add", "tbsrv", "type", "veth", "peer", "name", "tbcli")
        self.addCleanup(subprocess.run, ["ip", "link", "del", "tbsrv"], stderr=subprocess.DEVNULL)
        run("ip", "link", "set", "tbcli", "netns", str(holder.pid))
        run("ip", "addr", "add", "192.0.2.1/24", "dev", "tbsrv")
        run("ip", "link", "set", "tbsrv", "up")
        inside = ["nsenter", "-t", str(holder.pid), "-n"]
        run(*inside, "ip", "addr", "add", "192.0.2.2/24", "dev", "tbcli")
        run(*inside, "ip", "link", "set", "tbcli", "up")

        s = self.start()
        address = ("127.0.0.1", s.port)
        live_http = socket.create_connection(address)
        self.addCleanup(live_http.close)
        live_page = open_page(address)
        self.addCleanup(live_page.close)

        client = subprocess.Popen([*inside, "/usr/bin/python3", "-c", CLIENT, "192.0.2.1", str(s.port),
                                   os.path.dirname(os.path.abspath(__file__))], stdout=subprocess.PIPE, text=True)
        self.addCleanup(client.stdout.close)
        self.addCleanup(client.kill)
        ports = {int(p) for p in client.stdout.readline().split()}
        self.assertEqual(established_from("192.0.2.2"), ports)

        # The phone leaves the Wi-Fi: no goodbye reaches the server.
        run(*inside, "ip", "link", "set", "tbcli", "down")
        client.send_signal(signal.SIGKILL)
        client.wait()
        t0 = time.monotonic()
        # A change: its push to the vanished page waits unacknowledged, the other path to notice.
        self.assertEqual(s.request("POST", "/api/score?team=red")[0], 200)
        self.assertEqual(read_frame(live_page), b'{"current_round":1,"green_score":0,"red_score":1,"rounds":[]}')

        gone = {}
        while len(gone) < 2 and time.monotonic() - t0 < 200:
            time.sleep(1)
            left = established_from("192.0.2.2")
            for port in ports - left:
                gone.setdefault(port, time.monotonic() - t0)
        print("\nvanished peer's connections closed after "
              + ", ".join(f"{seconds:.0f} s" for seconds in sorted(gone.values())))
        self.assertEqual(set(gone), ports, "a dead peer's connection stayed open")
        self.assertLess(max(gone.values()), 150)
        # The page left the live channel; the kernel names the cause (no answer, or no route once the
        # neighbour entry failed).
        s.wait_for(re.compile(rb"\[ws\] read error: read tcp: (Connection timed out|No route to host)\n"))

        # The live client and page, idle all that time, are still served.
        live_http.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b'"red_score":1', live_http.recv(4096))
        self.assertEqual(s.request("POST", "/api/score?team=red")[0], 200)
        self.assertEqual(read_frame(live_page), b'{"current_round":1,"green_score":0,"red_score":2,"rounds":[]}')


if __name__ == "__main__":
    unittest.main()
