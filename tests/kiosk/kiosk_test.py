"""The kiosk's own command (kiosk/start) on sway's headless backend with software rendering, as an
unprivileged user, against the real server; what it shows is judged by the pixels of screenshots taken
with grim. Runs as root in private network and mount namespaces: /etc/default is a tmpfs of its own
here, holding the options files the command reads. Screenshots go to SCREENSHOT_DIR."""
import ctypes
import glob
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import Server  # noqa: E402

START = os.path.join(os.path.dirname(__file__), "..", "..", "kiosk", "start")
SHOTS = os.environ.get("SCREENSHOT_DIR", tempfile.gettempdir())
USER = pwd.getpwnam("nobody")
CHROMIUM = "/usr/lib/chromium/chromium"
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def private_etc_default():
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == "/etc/default" for line in f)


class Screen:
    """One screenshot in memory: width, height and RGB bytes."""

    def __init__(self, ppm):
        # The pixels start right after the one whitespace byte that ends the header; they may begin
        # with bytes that look like whitespace too.
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
        assert m, ppm[:20]
        self.w, self.h, self.rgb = int(m[1]), int(m[2]), ppm[m.end():]
        assert len(self.rgb) == 3 * self.w * self.h, (self.w, self.h, len(self.rgb))

    def px(self, x, y):
        i = 3 * (y * self.w + x)
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def share(self, x0, x1, y0, y1, pred, step=4):
        """The share of the sampled pixels in the box that satisfy pred(r, g, b)."""
        pts = [(x, y) for y in range(y0, y1, step) for x in range(x0, x1, step)]
        return sum(pred(*self.px(x, y)) for x, y in pts) / len(pts)

    def faults(self):
        """What keeps this from being the scoreboard alone, full-screen; empty when it is."""
        w, h, out = self.w, self.h, []
        top = h * 15 // 100
        red = self.share(0, w // 2, top, h, lambda r, g, b: r > g + 8)
        green = self.share(w // 2, w, top, h, lambda r, g, b: g > r + 8)
        if red < 0.8:
            out.append(f"left half {red:.0%} red")
        if green < 0.8:
            out.append(f"right half {green:.0%} green")
        # The page's header is dark with a few light letters; browser chrome, an info bar or a
        # bubble at the top is a light block.
        light = self.share(0, w, 0, h * 28 // 100, lambda r, g, b: min(r, g, b) > 200, step=2)
        if light > 0.03:
            out.append(f"{light:.0%} light pixels at the top")
        # The status line's dot turns green once the page has the server's state: not loading.
        dot = self.share(w - 200, w, h - 60, h, lambda r, g, b: g > 150 and r < 120, step=1)
        if dot < 0.002:
            out.append("no green status dot")
        for x in (2, w - 3):
            if max(self.px(x, 2)) > 60:
                out.append(f"top corner at x={x} is {self.px(x, 2)}, not the dark header")
        return out

    def changed(self, other, x0, x1):
        """The share of pixels below the header in columns x0..x1 that differ from other's."""
        n = d = 0
        for y in range(self.h * 15 // 100, self.h, 2):
            row = 3 * y * self.w
            a = self.rgb[row + 3 * x0:row + 3 * x1]
            b = other.rgb[row + 3 * x0:row + 3 * x1]
            n += x1 - x0
            d += sum(a[i:i + 3] != b[i:i + 3] for i in range(0, len(a), 3))
        return d / n


class Kiosk:
    """One run of the kiosk command as the unprivileged user, as the service runs it."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="tb-kiosk-")
        os.chmod(self.tmp, 0o711)
        self.runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(self.runtime, 0o700)
        os.chown(self.runtime, USER.pw_uid, USER.pw_gid)
        # A copy the user can read wherever the checkout lies (a home directory is often closed to it).
        self.command = os.path.join(self.tmp, "start")
        shutil.copy(START, self.command)
        os.chmod(self.command, 0o755)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
               "RUNTIME_DIRECTORY": self.runtime, "WLR_BACKENDS": "headless",
               "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.log = open(os.path.join(self.tmp, "kiosk.log"), "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["setpriv", f"--reuid={USER.pw_uid}", f"--regid={USER.pw_gid}", "--clear-groups",
             self.command], env=env, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)

    def grim(self, *args):
        sockets = [s for s in glob.glob(os.path.join(self.runtime, "wayland-*")) if not s.endswith(".lock")]
        if not sockets:
            return None
        env = {**os.environ, "XDG_RUNTIME_DIR": self.runtime, "WAYLAND_DISPLAY": os.path.basename(sockets[0])}
        r = subprocess.run(["grim", *args], env=env, capture_output=True, timeout=20)
        return r.stdout if r.returncode == 0 else None

    def screen(self):
        ppm = self.grim("-t", "ppm", "-")
        return Screen(ppm) if ppm else None

    def wait_for(self, ok, what, timeout=60):
        """Screenshots until ok(screen) holds; returns that screen."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"the kiosk ended: {self.tail()}"
            s = self.screen()
            if s is not None:
                last = s
                if ok(s):
                    return s
            time.sleep(0.2)
        raise AssertionError(f"no {what} within {timeout}s; last screen: "
                             f"{last.faults() if last else 'none'}; {self.tail()}")

    def save(self, name):
        path = os.path.join(SHOTS, name)
        os.makedirs(SHOTS, exist_ok=True)
        with open(path, "wb") as f:
            f.write(self.grim("-") or b"")
        return path

    def pids(self):
        """The processes of this run: the user's among this test's descendants (the test is their
        subreaper, so helpers orphaned by a killed browser stay among them)."""
        parent, uid = {}, {}
        for p in glob.glob("/proc/[0-9]*"):
            try:
                with open(p + "/stat") as f:
                    parent[int(p[6:])] = int(f.read().rsplit(")", 1)[1].split()[1])
                uid[int(p[6:])] = os.stat(p).st_uid
            except (OSError, ValueError, IndexError):
                continue
        out, todo = [], [os.getpid()]
        while todo:
            me = todo.pop()
            kids = [c for c, pp in parent.items() if pp == me]
            todo += kids
            out += [c for c in kids if uid.get(c) == USER.pw_uid]
        return out

    def browsers(self):
        """Pids of the browser's main processes (its helpers carry --type=)."""
        out = []
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv[0] == CHROMIUM.encode() and not any(a.startswith(b"--type=") for a in argv):
                out.append(pid)
        return out

    def memory(self):
        """(PSS, RSS) in KiB summed over the run's processes, and their number."""
        pss = rss = n = 0
        for pid in self.pids():
            p = f"/proc/{pid}"
            try:
                with open(p + "/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            pss += int(line.split()[1])
                        elif line.startswith("Rss:"):
                            rss += int(line.split()[1])
                n += 1
            except OSError:
                continue
        return pss, rss, n

    def tail(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            lines = [ln for ln in f.read().decode(errors="replace").splitlines() if "dbus" not in ln]
        return "\n".join(lines[-15:])

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # Browser helpers in process groups of their own may outlive the compositor for a moment.
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def setUpModule():
    """Where the kiosk's user may not make the user namespaces Chromium's sandbox needs (a chroot, a
    container), Debian's chromium wrapper is given --no-sandbox through its flags directory, in this
    test's own mount namespace only."""
    probe = subprocess.run(["setpriv", f"--reuid={USER.pw_uid}", f"--regid={USER.pw_gid}", "--clear-groups",
                            "unshare", "-U", "true"], capture_output=True)
    if probe.returncode == 0:
        return
    flags = tempfile.mkdtemp(prefix="tb-chromium.d-")
    os.chmod(flags, 0o755)
    if os.path.isdir("/etc/chromium.d"):
        shutil.copytree("/etc/chromium.d", flags, dirs_exist_ok=True)
    write(os.path.join(flags, "zz-kiosk-test"), 'export CHROMIUM_FLAGS="$CHROMIUM_FLAGS --no-sandbox"\n')
    subprocess.run(["mount", "--bind", flags, "/etc/chromium.d"], check=True)


class KioskTest(unittest.TestCase):
    def setUp(self):
        if not private_etc_default():
            self.fail("run in a mount namespace of its own with a tmpfs on /etc/default (see CMakeLists.txt)")
        self.server = Server()
        self.kiosk = None

    def tearDown(self):
        if self.kiosk:
            self.kiosk.close()
        self.server.close()

    def start(self, opts, kiosk_opts=""):
        write("/etc/default/tallyboard", f'TALLYBOARD_OPTS="{opts}"\n')
        write("/etc/default/tallyboard-kiosk", kiosk_opts)
        self.kiosk = Kiosk()
        return self.kiosk

    def test_scoreboard_full_screen_follows_scores_and_survives_a_killed_browser(self):
        k = self.start(f"-port {self.server.port} -instance kiosk-test")
        before = k.wait_for(lambda s: not s.faults(), "scoreboard")
        print(f"\nkiosk: scoreboard on screen {time.monotonic() - k.started:.1f}s after the command started",
              file=sys.stderr)
        print(f"screenshot {k.save('kiosk-before.png')}", file=sys.stderr)
        self.assertEqual((before.w, before.h), (1280, 720))

        for _ in range(2):
            self.assertEqual(self.server.request("POST", "/api/score?team=red")[0], 200)
        # Changed in the red half, and settled (the changed score flashes for a moment).
        prev = [before]

        def settled_change(s):
            done = s.changed(before, 0, s.w // 2) > 0.001 and s.changed(prev[0], 0, s.w) == 0
            prev[0] = s
            return done
        after = k.wait_for(settled_change, "settled change in the red half", timeout=20)
        k.save("kiosk-after.png")
        self.assertEqual(after.faults(), [])
        self.assertLess(after.changed(before, after.w // 2, after.w), 0.001, "the green half changed too")

        pss, rss, n = k.memory()
        print(f"kiosk: compositor and browser: PSS {pss // 1024} MiB, RSS {rss // 1024} MiB summed "
              f"over {n} processes", file=sys.stderr)

        [browser] = k.browsers()
        os.kill(browser, signal.SIGKILL)
        killed = time.monotonic()
        k.wait_for(lambda s: browser not in k.browsers() and len(k.browsers()) == 1 and not s.faults(),
                   "scoreboard from a new browser")
        print(f"kiosk: scoreboard back {time.monotonic() - killed:.1f}s after SIGKILL to the browser",
              file=sys.stderr)
        back = k.save("kiosk-after-browser-killed.png")
        # The fresh profile knows nothing of the crash: no restore bubble, and the score still shows.
        again = k.screen()
        self.assertEqual(again.faults(), [], back)
        self.assertLess(again.changed(after, 0, again.w), 0.01, "the page after the restart differs")

    def test_options_file_overrides_the_url_and_turns_the_picture(self):
        # The server's options name a port nothing listens on; the kiosk's URL wins.
        k = self.start("--port=1", f"KIOSK_URL=http://127.0.0.1:{self.server.port}/\nKIOSK_ROTATION=90\n")
        s = k.wait_for(lambda s: not s.faults(), "scoreboard")
        k.save("kiosk-rotated.png")
        self.assertEqual((s.w, s.h), (720, 1280))

    def test_no_server_is_not_taken_for_the_scoreboard(self):
        # What the pixel checks must refuse: the browser's own page for an unreachable address.
        k = self.start("-port 1")
        s = k.wait_for(lambda s: time.monotonic() - k.started > 5, "screen")
        self.assertNotEqual(s.faults(), [])

    def test_bad_rotation_is_refused_with_its_reason(self):
        k = self.start(f"-port {self.server.port}", "KIOSK_ROTATION=45\n")
        self.assertEqual(k.proc.wait(timeout=10), 2)
        self.assertIn("KIOSK_ROTATION=45", k.tail())


if __name__ == "__main__":
    unittest.main()
