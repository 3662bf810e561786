"""The program as a user runs it: options, start-up, the state file across restarts, shutdown."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import unittest

from harness import BINARY, OwnServers

USAGE_BODY = (
    "  -bind string\n    \tHTTP API binding address (default: all interfaces)\n"
    "  -data string\n    \tDirectory for state persistence (default \"./data\")\n"
    "  -instance string\n    \tmDNS instance name (default \"tallyboard\")\n"
    "  -port int\n    \tHTTP API listening port (default 3000)\n"
    "  -usb\n    \tEnable USB keyboard input (default true)\n"
)


def run(*args, cwd=None):
    p = subprocess.run([BINARY, *args], capture_output=True, timeout=10, cwd=cwd)
    return p.returncode, p.stdout, p.stderr.decode()


class CommandLine(unittest.TestCase):
    def test_help_and_bad_options(self):
        code, out, err = run("-h")
        self.assertEqual((code, out), (0, b""))
        self.assertEqual(err, f"Usage of {BINARY}:\n" + USAGE_BODY)
        code, _, err = run("-port", "x")
        self.assertEqual(code, 2)
        self.assertEqual(err, f"invalid value \"x\" for flag -port: parse error\nUsage of {BINARY}:\n" + USAGE_BODY)
        code, _, err = run("-nope")
        self.assertEqual(code, 2)
        self.assertTrue(err.startswith("flag provided but not defined: -nope\nUsage of "))


class StartUp(OwnServers):
    def test_first_start_creates_data_dir_and_writes_nothing_until_a_change(self):
        cwd = tempfile.mkdtemp(prefix="tb-cwd-")
        try:
            s = self.start(data=False, cwd=cwd)  # default -data ./data
            self.assertTrue(os.path.isdir(os.path.join(cwd, "data")))
            self.assertFalse(os.path.exists(os.path.join(cwd, "data/state.json")))
            self.assertEqual(s.request("POST", "/api/score?team=red")[0], 200)
            with open(os.path.join(cwd, "data/state.json")) as f:
                self.assertEqual(json.load(f), {"current_round": 1, "rounds": [], "red_score": 1, "green_score": 0})
            self.assertEqual(s.stop(), 0)
            err = s.err.decode()
            self.assertNotIn("Loaded state", err)
            self.assertNotIn("[usb]", err)
            self.assertTrue(err.endswith("\n\n[shutdown] Interrupted, exiting...\n"), err)
        finally:
            shutil.rmtree(cwd)

    def test_usb_default_warns_once_and_serves(self):
        s = self.start("-usb")
        s.settle()
        self.assertEqual(s.err.decode().count("[usb] Warning: "), 1, s.err)
        self.assertEqual(s.request("GET", "/api/state")[0], 200)

    def test_restart_goes_on_where_it_stopped(self):
        s = self.start()
        for target in ["/api/score?team=red", "/api/score?team=red", "/api/score?team=green", "/api/next",
                       "/api/score?team=green"]:
            self.assertEqual(s.request("POST", target)[0], 200)
        before = s.request("GET", "/api/state")[2]
        self.assertEqual(s.stop(signal.SIGINT), 0)
        self.assertIn(b"\n[shutdown] Interrupted, exiting...\n", s.err)

        again = self.start("-data", s.data)
        self.assertIn(f"[init] Loaded state from {s.data} (round 2)\n".encode(), again.err)
        self.assertEqual(again.request("GET", "/api/state")[2], before)

    def test_second_signal_does_not_cut_the_shutdown_short(self):
        s = self.start("-instance", "x")
        s.await_signal_wait()
        s.proc.send_signal(signal.SIGTERM)
        s.proc.send_signal(signal.SIGINT)
        self.assertEqual(s.stop(), 0)
        self.assertEqual(s.err.count(b"[shutdown] Interrupted, exiting..."), 1)

    def test_loaded_state_names_the_directory_as_given(self):
        cwd = tempfile.mkdtemp(prefix="tb-cwd-")
        try:
            os.mkdir(os.path.join(cwd, "data"))
            with open(os.path.join(cwd, "data/state.json"), "w") as f:
                f.write('{"current_round": 4, "rounds": [{"Red":1,"Green":0},{"Red":1,"Green":0},{"Red":1,"Green":0}]}')
            s = self.start("-data", "./data", cwd=cwd)
            self.assertIn(b"[init] Loaded state from ./data (round 4)\n", s.err)
            self.assertEqual(s.request("GET", "/api/state")[2],
                             b'{"current_round":4,"green_score":0,"red_score":0,"rounds":'
                             b'[{"Red":1,"Green":0},{"Red":1,"Green":0},{"Red":1,"Green":0}]}\n')
        finally:
            shutil.rmtree(cwd)

    def test_bad_state_file_stops_the_start_and_is_left_alone(self):
        for content in ['{"current_round": "3"}', '{"current_round": 3.0}', "", '{"current_round": 3']:
            with self.subTest(content=content):
                tmp = tempfile.mkdtemp(prefix="tb-bad-")
                path = os.path.join(tmp, "state.json")
                with open(path, "w") as f:
                    f.write(content)
                code, _, err = run("-port", "0", "-usb=false", "-data", tmp)
                self.assertEqual(code, 1)
                self.assertRegex(err, r"^\[init\] Failed to load state: failed to parse state file: .+\n$")
                with open(path) as f:
                    self.assertEqual(f.read(), content)
                shutil.rmtree(tmp)

    def test_unusable_data_dir_stops_the_start(self):
        tmp = tempfile.mkdtemp(prefix="tb-bad-")
        try:
            afile = os.path.join(tmp, "file")
            open(afile, "w").close()
            for data in [afile, os.path.join(afile, "sub"), ""]:
                code, _, err = run("-port", "0", "-usb=false", "-data", data)
                self.assertEqual(code, 1, data)
                self.assertTrue(err.startswith(
                    f"[init] Failed to create persist manager: failed to create data directory {data}: "), err)
            os.mkdir(os.path.join(tmp, "state.json"))
            code, _, err = run("-port", "0", "-usb=false", "-data", tmp)
            self.assertEqual(code, 1)
            self.assertTrue(err.startswith("[init] Failed to load state: failed to read state file: "), err)
        finally:
            shutil.rmtree(tmp)

    def test_port_in_use_keeps_the_process_running(self):
        with socket.socket(socket.AF_INET6) as taken:
            taken.bind(("::", 0))
            taken.listen()
            port = taken.getsockname()[1]
            s = self.start("-port", str(port), wait=False)
            s.wait_for(f"[httpapi] Server error: failed to create listener: listen tcp :{port}: bind: ".encode())
            s.settle(0.3)
            self.assertIsNone(s.proc.poll())
            self.assertEqual(s.stop(), 0)

    def test_bind_address(self):
        s = self.start("-bind", "127.0.0.1")
        self.assertIn(f"[httpapi] Starting HTTP server on 127.0.0.1:{s.port}\n".encode(), s.err)
        s6 = self.start("-bind", "[::1]")
        self.assertIn(f"[httpapi] Starting HTTP server on [::1]:{s6.port}\n".encode(), s6.err)
        bad = self.start("-bind", "::1", wait=False)
        bad.wait_for(b"[httpapi] Server error: failed to create listener: listen tcp: address ::1:0: "
                     b"too many colons in address\n")

    def test_every_interface_serves_both_families(self):
        s = self.start()
        self.assertIn(f"[httpapi] Starting HTTP server on [::]:{s.port}\n".encode(), s.err)
        for family, host in [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]:
            with socket.socket(family) as c:
                c.connect((host, s.port))
                c.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_failed_saves_keep_changes_until_the_next_good_save(self):
        s = self.start()
        self.assertEqual(s.request("POST", "/api/score?team=red")[0], 200)
        shutil.rmtree(s.data)
        status, _, body = s.request("POST", "/api/score?team=red")
        self.assertEqual((status, body), (200, b'{"status":"ok","team":"rot","score":2}'))
        s.wait_for(b"[persist] Save error: failed to write state file: ")
        os.mkdir(s.data)
        self.assertEqual(s.request("POST", "/api/score?team=green")[0], 200)
        with open(os.path.join(s.data, "state.json")) as f:
            self.assertEqual(json.load(f), {"current_round": 1, "rounds": [], "red_score": 2, "green_score": 1})

    def test_saves_replace_the_file_whole_and_keep_its_mode(self):
        s = self.start()
        s.request("POST", "/api/score?team=red")
        path = os.path.join(s.data, "state.json")
        os.chmod(path, 0o600)
        s.request("POST", "/api/score?team=red")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(s.data)), ["state.json"])

    def test_hundred_clients_at_once_give_exactly_hundred_points(self):
        s = self.start()
        replies = []
        lock = threading.Lock()

        def post(team):
            r = s.request("POST", f"/api/score?team={team}")
            with lock:
                replies.append(r)

        threads = [threading.Thread(target=post, args=("red" if i % 2 else "green",)) for i in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(r[0] == 200 for r in replies))
        scores = sorted(json.loads(r[2])["score"] for r in replies)
        self.assertEqual(scores, sorted(list(range(1, 51)) * 2))
        self.assertEqual(s.request("GET", "/api/state")[2],
                         b'{"current_round":1,"green_score":50,"red_score":50,"rounds":[]}\n')
        with open(os.path.join(s.data, "state.json")) as f:
            self.assertEqual(json.load(f), {"current_round": 1, "rounds": [], "red_score": 50, "green_score": 50})


if __name__ == "__main__":
    unittest.main()
