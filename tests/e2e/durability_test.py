"""What becomes of a change on its way to the disk, through the real program: a full disk, no
descriptors left, a slow disk, kills at any instant, odd state files, two servers on one directory,
a linked state file."""
import ctypes
import errno
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BINARY, OwnServers

SAVE_ERROR = re.compile(rb"\[persist\] Save error: .*\n")
SAVED_AGAIN = re.compile(rb"\[persist\] Saved again after (\d+) failed attempts\n")


def run(*args):
    p = subprocess.run([BINARY, "-port", "0", "-usb=false", *args], capture_output=True, timeout=10)
    return p.returncode, p.stderr.decode()


def read_state(path):
    with open(path) as f:
        return json.load(f)


class FullDisk(OwnServers):
    def test_change_is_written_once_space_comes_back_without_another_change(self):
        data = tempfile.mkdtemp(prefix="tb-tmpfs-")
        self.addCleanup(os.rmdir, data)
        # A tiny file system of its own, in a mount namespace that ends with the program.
        s = self.start(data=data, wrap=["unshare", "-m", "sh", "-c",
                                        'mount -t tmpfs -o size=64k tb "$0" && exec "$@"', data])
        disk = f"/proc/{s.proc.pid}/root{data}"
        self.assertEqual(s.request("POST", "/api/score?team=red")[0], 200)

        with open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"x" * 4096)
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        # The reply is the one a change whose save failed has always had.
        status, _, body = s.request("POST", "/api/score?team=red")
        self.assertEqual((status, body), (200, b'{"status":"ok","team":"rot","score":2}'))
        s.wait_for(b"[persist] Save error: failed to write state file: ")
        self.assertIn(b"No space left on device", s.err)
        self.assertEqual(read_state(os.path.join(disk, "state.json"))["red_score"], 1)
        # Tried again with a pause that grows: a few lines a second, not one per millisecond.
        s.settle(1.0)
        self.assertLessEqual(len(SAVE_ERROR.findall(s.err)), 6, s.err)

        os.remove(os.path.join(disk, "filler"))
        m = s.wait_for(SAVED_AGAIN, timeout=8)
        self.assertEqual(int(m.group(1)), len(SAVE_ERROR.findall(s.err)))
        self.assertEqual(read_state(os.path.join(disk, "state.json"))["red_score"], 2)
        self.assertEqual(sorted(os.listdir(disk)), ["state.json"])
        errors = len(SAVE_ERROR.findall(s.err))
        s.settle(0.5)
        self.assertEqual(len(SAVE_ERROR.findall(s.err)), errors)
        self.assertEqual(len(SAVED_AGAIN.findall(s.err)), 1)


class Descriptors(OwnServers):
    def test_idle_connections_cannot_starve_saves(self):
        s = self.start(wrap=["prlimit", "--nofile=64:64"])
        idle = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(100)]
        try:
            s.wait_for(b"[httpapi] Connection limit reached (48 connections)")
            # Each change comes on a new connection, which takes the place of an idle one.
            for i in range(1, 4):
                reply = s.request("POST", "/api/score?team=green")
                self.assertEqual(reply[2], b'{"status":"ok","team":"gruen","score":%d}' % i)
            self.assertEqual(read_state(os.path.join(s.data, "state.json"))["green_score"], 3)
            self.assertNotIn(b"Save error", s.err)
        finally:
            for c in idle:
                c.close()
        self.assertIsNone(s.proc.poll())


class StopOnFullDisk(OwnServers):
    """A stop while changes that were answered are held in memory only (the disk full)."""

    def full_disk(self):
        """A server whose data directory is a 64 KiB file system of its own, filled up after a first
        change is saved. The file system lives in a mount namespace that this test process enters,
        so that it outlasts the program."""
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            raise OSError(ctypes.get_errno(), "unshare")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        data = tempfile.mkdtemp(prefix="tb-tmpfs-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tb", data], check=True)
        self.addCleanup(os.rmdir, data)
        self.addCleanup(subprocess.run, ["umount", data], check=True)
        s = self.start(data=data)
        self.assertEqual(s.request("POST", "/api/score?team=red")[0], 200)
        filler = os.path.join(data, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"x" * 4096)
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        for i in range(1, 4):
            self.assertEqual(s.request("POST", "/api/score?team=green")[2],
                             b'{"status":"ok","team":"gruen","score":%d}' % i)
        self.assertEqual(json.loads(s.request("GET", "/api/state")[2])["green_score"], 3)
        # Five failed attempts: the next one is due 1.6 s after the fifth, so a stop now falls in the pause.
        s.wait_for(re.compile(rb"(\[persist\] Save error: [^\n]*\n.*){5}", re.S))
        return s, data, filler

    def test_space_back_before_the_stop_saves_the_changes(self):
        s, data, filler = self.full_disk()
        os.remove(filler)
        self.assertEqual(s.stop(), 0)
        self.assertNotIn(b"not saved", s.err)
        self.assertNotIn(b"Saved again", s.err)  # the last try was the stop's own
        self.assertEqual(read_state(os.path.join(data, "state.json"))["green_score"], 3)

    def test_disk_still_full_fails_the_stop_and_says_what_is_lost(self):
        s, data, _ = self.full_disk()
        t0 = time.monotonic()
        self.assertEqual(s.stop(), 1)
        self.assertLess(time.monotonic() - t0, 1.0)
        self.assertIn(b"\n[shutdown] Interrupted, exiting...\n[persist] Final save failed, state not saved (round 1, "
                      b"rot 1, gruen 3, finished rounds none): failed to write state file: ", s.err)
        self.assertTrue(s.err.endswith(b"No space left on device\n"), s.err)
        self.assertEqual(read_state(os.path.join(data, "state.json"))["green_score"], 0)

    def test_stop_with_nothing_pending_is_quick_and_succeeds(self):
        s = self.start()
        self.assertEqual(s.request("POST", "/api/score?team=red")[0], 200)
        t0 = time.monotonic()
        self.assertEqual(s.stop(), 0)
        self.assertLess(time.monotonic() - t0, 0.5)
        self.assertNotIn(b"[persist]", s.err)


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
// An SD card under load: every flush to disk takes SLOW_FSYNC_MS, and is counted in SLOW_FSYNC_LOG.
static void slow(void) {
  long ms = atol(getenv("SLOW_FSYNC_MS"));
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, 0);
  int fd = open(getenv("SLOW_FSYNC_LOG"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) { (void)!write(fd, "s", 1); close(fd); }
}
int fsync(int fd) { static int (*real)(int); if (!real) real = dlsym(RTLD_NEXT, "fsync"); slow(); return real(fd); }
int fdatasync(int fd) { static int (*real)(int); if (!real) real = dlsym(RTLD_NEXT, "fdatasync"); slow(); return real(fd); }
"""


class SlowDisk(OwnServers):
    def test_readers_do_not_wait_for_the_disk_and_one_save_serves_many_changes(self):
        tmp = tempfile.mkdtemp(prefix="tb-shim-")
        self.addCleanup(shutil.rmtree, tmp)
        with open(os.path.join(tmp, "shim.c"), "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", f"{tmp}/shim.so", f"{tmp}/shim.c", "-ldl"], check=True)
        syncs = os.path.join(tmp, "syncs")
        s = self.start(env={"LD_PRELOAD": f"{tmp}/shim.so", "SLOW_FSYNC_MS": "1500", "SLOW_FSYNC_LOG": syncs})

        replies = {}

        def post(i, team="red"):
            replies[i] = s.request("POST", f"/api/score?team={team}", timeout=30)

        first = threading.Thread(target=post, args=(0,))
        first.start()
        time.sleep(0.3)  # the save is in its first flush now
        for target in ["/api/state", "/"]:
            t0 = time.monotonic()
            status, _, body = s.request("GET", target)
            self.assertLess(time.monotonic() - t0, 1.0, f"GET {target} waited for the disk")
            self.assertEqual(status, 200)
            if target == "/api/state":
                self.assertEqual(json.loads(body)["red_score"], 0, "a change shown before it is on disk")
        first.join()
        self.assertEqual(replies[0][2], b'{"status":"ok","team":"rot","score":1}')
        self.assertEqual(json.loads(s.request("GET", "/api/state")[2])["red_score"], 1)

        # Twenty changes at once: the first save takes one or a few, the next one all the rest.
        with open(syncs) as f:
            before = len(f.read())
        threads = [threading.Thread(target=post, args=(i, "green")) for i in range(1, 21)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with open(syncs) as f:
            flushes = len(f.read()) - before
        self.assertEqual(sorted(json.loads(replies[i][2])["score"] for i in range(1, 21)), list(range(1, 21)))
        self.assertLessEqual(flushes, 8, "each change had a save of its own")
        self.assertEqual(read_state(os.path.join(s.data, "state.json"))["green_score"], 20)


class Kill(OwnServers):
    def test_no_acknowledged_change_is_lost_and_the_file_is_never_broken(self):
        data = tempfile.mkdtemp(prefix="tb-kill-")
        self.addCleanup(shutil.rmtree, data)
        rng = random.Random(7)
        for round_ in range(12):
            s = self.start(data=data)
            self.assertEqual([n for n in os.listdir(data) if ".tmp-" in n], [], "a temporary file was left")
            acked = {"red": 0, "green": 0}
            lock = threading.Lock()
            stop = threading.Event()

            def client(team):
                while not stop.is_set():
                    try:
                        status, _, body = s.request("POST", f"/api/score?team={team}")
                    except (OSError, IndexError, ValueError):
                        return  # the server is gone
                    if status != 200:
                        return
                    with lock:
                        acked[team] = max(acked[team], json.loads(body)["score"])

            threads = [threading.Thread(target=client, args=("red" if i % 2 else "green",)) for i in range(6)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.05, 0.4))
            s.proc.kill()
            s.proc.wait()
            stop.set()
            for t in threads:
                t.join(5)
            state = read_state(os.path.join(data, "state.json"))  # whole, or this fails
            self.assertGreaterEqual(state["red_score"], acked["red"], f"round {round_}")
            self.assertGreaterEqual(state["green_score"], acked["green"], f"round {round_}")
            s.close()


class StateFiles(OwnServers):
    def write(self, text, name="state.json"):
        data = tempfile.mkdtemp(prefix="tb-state-")
        self.addCleanup(shutil.rmtree, data)
        with open(os.path.join(data, name), "w") as f:
            f.write(text)
        return data

    def test_numbers_beyond_range_stop_the_start(self):
        cases = [
            ('{"current_round": 1, "note": 1e400}',
             "[init] Failed to load state: failed to parse state file: number overflow parsing '1e400'\n"),
            ('{"red_score": 123456789012345678901234567890}',
             "[init] Failed to load state: failed to parse state file: red_score: cannot read an integer beyond "
             "64 bits as a 64-bit integer\n"),
        ]
        for text, line in cases:
            with self.subTest(text=text):
                data = self.write(text)
                self.assertEqual(run("-data", data), (1, line))
                with open(os.path.join(data, "state.json")) as f:
                    self.assertEqual(f.read(), text)

    def test_leftover_temporaries_are_removed_at_start(self):
        data = self.write('{"current_round": 2}')
        for name in ["state.json.tmp-a1b2c3", "state-before-reset.json.tmp-XyZ123", "state.json.tmp-other-file"]:
            open(os.path.join(data, name), "w").close()
        self.start(data=data)
        self.assertEqual(sorted(os.listdir(data)), ["state.json", "state.json.tmp-other-file"])

    def test_reset_keeps_the_state_it_replaces(self):
        s = self.start()
        for target in ["/api/score?team=red", "/api/next", "/api/score?team=green", "/api/reset"]:
            self.assertEqual(s.request("POST", target)[0], 200)
        kept = {"current_round": 2, "rounds": [{"Red": 1, "Green": 0}], "red_score": 0, "green_score": 1}
        self.assertEqual(read_state(os.path.join(s.data, "state-before-reset.json")), kept)
        self.assertEqual(read_state(os.path.join(s.data, "state.json"))["current_round"], 1)
        # A second reset in a row (a double press) throws away only a fresh game: the copy stays.
        self.assertEqual(s.request("POST", "/api/reset")[0], 200)
        self.assertEqual(read_state(os.path.join(s.data, "state-before-reset.json")), kept)
        # One copy: the next reset of a game begun overwrites it.
        s.request("POST", "/api/score?team=red")
        s.request("POST", "/api/reset")
        self.assertEqual(read_state(os.path.join(s.data, "state-before-reset.json"))["red_score"], 1)

    def test_second_server_on_one_directory_fails_and_the_first_goes_on(self):
        first = self.start()
        first.request("POST", "/api/score?team=red")
        code, err = run("-data", first.data)
        self.assertEqual(code, 1)
        self.assertEqual(err, f"[init] Failed to create persist manager: data directory {first.data} is in use by "
                              f"another server: lock {first.data}: Resource temporarily unavailable\n")
        self.assertEqual(first.request("POST", "/api/score?team=red")[2], b'{"status":"ok","team":"rot","score":2}')
        self.assertEqual(read_state(os.path.join(first.data, "state.json"))["red_score"], 2)

    def test_linked_state_file_is_written_through(self):
        data = self.write('{"current_round": 3}', name="real.json")
        os.mkdir(os.path.join(data, "d"))
        os.symlink("../real.json", os.path.join(data, "d", "state.json"))
        s = self.start(data=os.path.join(data, "d"))
        self.assertIn(b"(round 3)", s.err)
        s.request("POST", "/api/score?team=green")
        self.assertTrue(os.path.islink(os.path.join(data, "d", "state.json")))
        self.assertEqual(read_state(os.path.join(data, "real.json"))["green_score"], 1)
        self.assertEqual(sorted(os.listdir(data)), ["d", "real.json"])


if __name__ == "__main__":
    unittest.main()
