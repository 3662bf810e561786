#!/usr/bin/env bash
# Tries the Debian package as a newcomer installs it, on a machine (as root) where no systemd runs, such as
# a minimal Debian 12 tree. Two steps, the second in a private network namespace since it starts the server:
#   scripts/package-test.sh install [DEB]   apt installs the package, checks its files and the unit
#   scripts/package-test.sh serve [DEB]     runs the ExecStart line as the unit would, checks the page and the
#                                           API, installs the package again over itself (state and options
#                                           stay), then purges it (state goes)
# DEB defaults to dist/tallyboard_*_<this machine's architecture>.deb. Slow (it installs packages), so it
# is not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
step=${1:?usage: scripts/package-test.sh install|serve [DEB]}
deb=${2:-$(ls dist/tallyboard_*_"$(dpkg --print-architecture)".deb | tail -n 1)}
deb=$(realpath "$deb")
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

case $step in
  install) install_step ;;
  serve) serve_step ;;
  *) fail "unknown step $step" ;;
esac
