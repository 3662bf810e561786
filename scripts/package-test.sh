#!/usr/bin/env bash
# Tries the Debian package as a newcomer installs it, on a machine (as root) where no systemd runs, such as
# a minimal Debian 12 tree. Two steps, the second in a private network namespace since it starts the server:
#   scripts/package-test.sh install [DEB]   apt installs the package, checks its files and the unit
#   scripts/package-test.sh serve [DEB]     runs the ExecStart line as the unit would, checks the page and the
#                                           API, installs the package again over itself (state and options
#                                           stay), then purges it (state goes)
#   scripts/package-test.sh kiosk OUTDIR    with tallyboard and tallyboard-kiosk installed: starts the server
#                                           as its unit would and the kiosk unit's command as its user on the
#                                           compositor's headless backend, and writes OUTDIR/before.png (the
#                                           fresh game) and OUTDIR/after.png (after two points for red)
# DEB defaults to dist/tallyboard_*_<this machine's architecture>.deb. Slow (it installs packages), so it
# is not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
step=${1:?usage: scripts/package-test.sh install|serve [DEB] | kiosk OUTDIR}
if [ "$step" != kiosk ]; then
  deb=${2:-$(ls dist/tallyboard_*_"$(dpkg --print-architecture)".deb | tail -n 1)}
  deb=$(realpath "$deb")
fi
unit=/lib/systemd/system/tallyboard.service
state=/var/lib/private/tallyboard   # where systemd keeps a DynamicUser service's StateDirectory
uid=61184                           # the first of systemd's dynamic users
export DEBIAN_FRONTEND=noninteractive

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

install_step() {
  apt-get update -qq
  apt-get install -y -qq "$deb" >/tmp/package-test-apt.log ||
    { tail -n 20 /tmp/package-test-apt.log; fail "apt-get install $deb"; }
  dpkg-query -W -f='${Status}' tallyboard | grep -q 'ok installed' || fail "tallyboard is not installed"
  for lib in libssl3 libldns3; do
    dpkg-query -W -f='${Status}' "$lib" 2>/dev/null | grep -q 'ok installed' || fail "dependency $lib not pulled in"
  done
  ok "apt-get install pulled in: $(grep -o '^Setting up [^ ]*' /tmp/package-test-apt.log | cut -d' ' -f3 | tr '\n' ' ')"
  for f in /usr/bin/tallyboard "$unit" /etc/default/tallyboard /usr/share/doc/tallyboard/README.md.gz; do
    [ -e "$f" ] || fail "$f missing"
  done
  dpkg-query -W -f='${Conffiles}' tallyboard | grep -q /etc/default/tallyboard || fail "/etc/default/tallyboard is no conffile"
  [ -L /etc/systemd/system/multi-user.target.wants/tallyboard.service ] || fail "the service is not enabled"
  getent group input >/dev/null || fail "no group input for the service's SupplementaryGroups"
  ok "files in place, /etc/default/tallyboard a conffile, service enabled, group input there"
  # systemd-analyze comes with systemd; on a machine that boots with it, it is there already.
  command -v systemd-analyze >/dev/null || apt-get install -y -qq --no-install-recommends systemd >/dev/null
  # The manual page the unit names is checked as a file here: a minimal machine has no man(1).
  [ -e /usr/share/man/man1/tallyboard.1.gz ] || fail "manual page missing"
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify"
  ok "systemd-analyze verify: clean"
  systemd-analyze security --offline=true "$unit" | tail -n 1
}

# What systemd does for this unit, by hand: options file, LimitNOFILE, UMask, a dynamic user with its
# supplementary groups and no capabilities, and the StateDirectory reached through /var/lib/tallyboard
# while /var/lib/private stays closed to everyone but root.
pid=
start_as_unit() {
  local line opts nofile groups
  line=$(sed -n 's/^ExecStart=//p' "$unit")
  opts=$(. /etc/default/tallyboard && echo "$TALLYBOARD_OPTS")
  read -ra argv <<<"${line//\$TALLYBOARD_OPTS/$opts}"
  nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
  # A container may keep root from raising its hard limit; soft and hard stay equal as the unit sets them.
  [ "$nofile" -le "$(ulimit -Hn)" ] || nofile=$(ulimit -Hn)
  groups=$(sed -n 's/^SupplementaryGroups=//p' "$unit")
  groups=$(getent group "$groups" | cut -d: -f3) || fail "group $groups missing"
  install -d -m 0700 /var/lib/private
  install -d -m 0700 -o "$uid" -g "$uid" "$state"
  ln -sfn private/tallyboard /var/lib/tallyboard
  echo "starting: ${argv[*]}"
  unshare -m --propagation private sh -c '
    mount --bind "$1" /mnt && mount -t tmpfs -o mode=0755 tmpfs /var/lib/private &&
    mkdir /var/lib/private/tallyboard && mount --move /mnt /var/lib/private/tallyboard && shift &&
    umask 0077 && exec "$@"' sh "$state" \
    prlimit --nofile="$nofile:$nofile" \
    setpriv --reuid="$uid" --regid="$uid" --groups="$groups" --no-new-privs --inh-caps=-all --bounding-set=-all \
    "${argv[@]}" >/tmp/tallyboard.log 2>&1 &
  pid=$!  # unshare, sh, prlimit and setpriv each exec the next: this is the server's pid
  port=$(grep -o -- '-port [0-9]*' <<<"$opts" | cut -d' ' -f2)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat /tmp/tallyboard.log; fail "the server ended at start"; }
    sleep 0.1
  done
  cat /tmp/tallyboard.log; fail "nothing answers on port $port"
}

stop() {
  local rc=0
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || { cat /tmp/tallyboard.log; fail "exit status $rc after SIGTERM"; }
}

# One HTTP/1.1 request over bash's /dev/tcp (the minimal tree has no curl); prints the reply.
http() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n' "$1" "$2" >&3
  cat <&3
  exec 3<&-
}

expect() {  # expect WHAT REPLY PATTERN
  grep -q -- "$3" <<<"$2" || { echo "$2" | head -n 20; fail "$1: no match for $3"; }
  ok "$1"
}

serve_step() {
  [ -x /usr/bin/tallyboard ] || fail "run 'scripts/package-test.sh install' first"
  start_as_unit
  echo "resident memory after start: $(grep VmRSS "/proc/$pid/status" | tr -s ' \t' ' ')"
  expect "page" "$(http GET /)" '<title>'
  expect "running as the dynamic user" "$(stat -c %u "/proc/$pid")" "^$uid$"
  expect "score" "$(http POST '/api/score?team=red')" '"score":1'
  expect "score again" "$(http POST '/api/score?team=red')" '"score":2'
  expect "state" "$(http GET /api/state)" '"red_score":2'
  stop
  expect "state file" "$(cat "$state/state.json")" '"red_score": *2'
  grep '^\[' /tmp/tallyboard.log | sed 's/^/  log: /'

  # An install over the installed package (as an upgrade does) keeps the state and changed options.
  sed -i 's/-port 3000/-port 3100/' /etc/default/tallyboard
  apt-get install -y -qq --reinstall "$deb" >/tmp/package-test-apt.log 2>&1 ||
    { tail -n 20 /tmp/package-test-apt.log; fail "second install"; }
  expect "options kept over a second install" "$(cat /etc/default/tallyboard)" '-port 3100'
  start_as_unit
  expect "state kept over a second install, served on the changed port" "$(http GET /api/state)" '"red_score":2'
  stop

  apt-get purge -y -qq tallyboard >/dev/null
  for f in /usr/bin/tallyboard "$unit" /etc/default/tallyboard "$state" /var/lib/tallyboard; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f left after purge"
  done
  ok "purge removed the program, its options and its state"
}

# The kiosk: the screen is judged by its pixels (grim's PPM, one pixel a line through od), as the
# minimal machine has no image library. Prints what keeps it from being the scoreboard alone,
# full-screen, with its status dot green (the page has the server's state); nothing when it is.
judge() {  # judge PPM
  local w h
  read -r w h < <(sed -n 2p "$1")
  tail -c $((3 * w * h)) "$1" | od -An -v -tu1 -w3 | awk -v w="$w" -v h="$h" '
    { x = (NR - 1) % w; y = int((NR - 1) / w); r = $1; g = $2; b = $3 }
    x % 4 == 0 && y % 4 == 0 && y >= int(h * 15 / 100) {
      if (x < w / 2) { nl++; if (r > g + 8) red++ } else { nr++; if (g > r + 8) green++ } }
    x % 2 == 0 && y % 2 == 0 && y < int(h * 28 / 100) { nt++; if (r > 200 && g > 200 && b > 200) light++ }
    x >= w - 200 && y >= h - 60 { nd++; if (g > 150 && r < 120) dot++ }
    y == 2 && (x == 2 || x == w - 3) && (r > 60 || g > 60 || b > 60) { print "top corner at x=" x " not dark" }
    END {
      if (red < 0.8 * nl) print "left half not red"
      if (green < 0.8 * nr) print "right half not green"
      if (light > 0.03 * nt) print "light block at the top"
      if (dot < 0.002 * nd) print "no green status dot"
    }'
}

user_pids() {  # the live processes of one user (the minimal machine has no procps)
  local p
  for p in /proc/[0-9]*; do
    [ "$(stat -c %u "$p" 2>/dev/null)" = "$1" ] || continue
    # An ended child whose parent has not collected it yet (a zombie) holds no memory.
    [ "$(sed 's/.*) //' "$p/stat" 2>/dev/null | cut -d' ' -f1)" != Z ] && echo "${p#/proc/}"
  done
  true
}

kiosk_step() {
  local out=$1 user=tallyboard-kiosk kunit=/lib/systemd/system/tallyboard-kiosk.service
  local kuid line run shots started
  mkdir -p "$out"; out=$(realpath "$out")
  kuid=$(id -u "$user") || fail "no user $user: is tallyboard-kiosk installed?"
  for g in video render input; do id -nG "$user" | grep -qw "$g" || fail "$user is not in group $g"; done
  ok "user $user ($kuid) in groups $(id -nG "$user")"
  start_as_unit

  # What the unit gives the command: its runtime directory, where the compositor's socket goes too.
  run=/run/tallyboard-kiosk
  rm -rf "$run"
  install -d -m 0700 -o "$kuid" -g "$kuid" "$run"
  line=$(sed -n 's/^ExecStart=//p' "$kunit")
  # Chromium sandboxes itself in user namespaces; where there are none (a chroot), this run alone
  # goes without, through a flags file of Debian's chromium seen only in a private mount namespace.
  local flags=/tmp/package-test-chromium.d
  rm -rf "$flags"; cp -a /etc/chromium.d "$flags"
  if ! setpriv --reuid="$kuid" --regid="$kuid" --clear-groups unshare -U true 2>/dev/null; then
    echo 'export CHROMIUM_FLAGS="$CHROMIUM_FLAGS --no-sandbox"' >"$flags/zz-package-test"
    echo "note: no user namespaces here, so Chromium runs without its sandbox in this test"
  fi
  echo "starting the kiosk: $line"
  started=$(date +%s.%N)
  unshare -m --propagation private sh -c 'mount --bind "$1" /etc/chromium.d && shift && exec "$@"' sh "$flags" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin RUNTIME_DIRECTORY="$run" \
        WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    setpriv --reuid="$kuid" --regid="$kuid" --init-groups --no-new-privs --inh-caps=-all --bounding-set=-all \
    $line >/tmp/tallyboard-kiosk.log 2>&1 &
  kpid=$!  # (global, for the exit trap) unshare, sh, env, setpriv and the command each exec the next: this is the compositor
  # On a failure too: the compositor (its browser loop follows) and the server end with this script.
  trap 'kill "$kpid" "$pid" 2>/dev/null || true' EXIT

  shots=/tmp/package-test-shots; rm -rf "$shots"; mkdir -p "$shots"
  shot() {  # shot FILE [grim options]: a screenshot of the kiosk's output
    local f=$1 sock; shift
    sock=$(ls "$run" 2>/dev/null | grep -m1 '^wayland-[0-9]*$') || return 1
    XDG_RUNTIME_DIR=$run WAYLAND_DISPLAY=$sock grim "$@" "$f" 2>/dev/null
  }
  local faults="no screenshot" i
  for i in $(seq 120); do
    kill -0 "$kpid" 2>/dev/null || { grep -v dbus /tmp/tallyboard-kiosk.log | tail -n 20; fail "the kiosk ended"; }
    if shot "$shots/now.ppm" -t ppm; then
      faults=$(judge "$shots/now.ppm")
      [ -n "$faults" ] || break
    fi
    sleep 0.5
  done
  [ -z "$faults" ] || { grep -v dbus /tmp/tallyboard-kiosk.log | tail -n 20; fail "no scoreboard on the screen: $faults"; }
  ok "the scoreboard fills the screen $(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN { printf "%.1f", a - b }')s after the kiosk's start"
  shot "$out/before.png" || fail "screenshot $out/before.png"
  # The halves below the header, apart: after two points for red the red one changes and the green one
  # (above the status line) does not.
  local w h top red green
  read -r w h < <(sed -n 2p "$shots/now.ppm")
  top=$((h * 15 / 100))
  red="0,$top $((w / 2))x$((h - top))" green="$((w / 2)),$top $((w / 2))x$((h - top - 60))"
  shot "$shots/red-before.ppm" -t ppm -g "$red" && shot "$shots/green-before.ppm" -t ppm -g "$green" ||
    fail "screenshots of the halves"

  expect "score" "$(http POST '/api/score?team=red')" '"score":1'
  expect "score again" "$(http POST '/api/score?team=red')" '"score":2'
  # Taken until the red half differs from before and two in a row agree: the changed score flashes.
  cp "$shots/red-before.ppm" "$shots/red-last.ppm"
  for i in $(seq 40); do
    sleep 0.5
    shot "$shots/red-now.ppm" -t ppm -g "$red" || continue
    if ! cmp -s "$shots/red-now.ppm" "$shots/red-before.ppm" && cmp -s "$shots/red-now.ppm" "$shots/red-last.ppm"; then
      break
    fi
    mv "$shots/red-now.ppm" "$shots/red-last.ppm"
  done
  cmp -s "$shots/red-now.ppm" "$shots/red-last.ppm" && ! cmp -s "$shots/red-now.ppm" "$shots/red-before.ppm" ||
    fail "the red half did not change to a steady new picture"
  shot "$shots/green-now.ppm" -t ppm -g "$green" && cmp -s "$shots/green-now.ppm" "$shots/green-before.ppm" ||
    fail "the green half changed"
  shot "$shots/now.ppm" -t ppm && faults=$(judge "$shots/now.ppm") && [ -z "$faults" ] ||
    fail "after the points: $faults"
  shot "$out/after.png" || fail "screenshot $out/after.png"
  ok "after two points for red the red half shows the change, the green half stays: $out/after.png"

  local pss=0 rss=0 n=0 p a b
  for p in $(user_pids "$kuid"); do
    read -r a b < <(awk '/^Pss:/ { p = $2 } /^Rss:/ { r = $2 } END { print p + 0, r + 0 }' "/proc/$p/smaps_rollup" 2>/dev/null) || continue
    pss=$((pss + a)) rss=$((rss + b)) n=$((n + 1))
  done
  echo "memory of the compositor and the browser: PSS $((pss / 1024)) MiB, RSS $((rss / 1024)) MiB over $n processes"

  # The browser loop ends with the compositor, and the browser with its display.
  kill -TERM "$kpid"; wait "$kpid" || true
  for i in $(seq 50); do
    [ -n "$(user_pids "$kuid")" ] || break
    sleep 0.2
  done
  [ -z "$(user_pids "$kuid")" ] || fail "processes of $user left after the compositor ended: $(
    for p in $(user_pids "$kuid"); do printf '%s ' "$p:"; tr '\0' ' ' <"/proc/$p/cmdline" | cut -c1-80; done)"
  ok "nothing of $user runs after the compositor ended"
  stop
  trap - EXIT
}

case $step in
  install) install_step ;;
  serve) serve_step ;;
  kiosk) kiosk_step "${2:?usage: scripts/package-test.sh kiosk OUTDIR}" ;;
  *) fail "unknown step $step" ;;
esac
