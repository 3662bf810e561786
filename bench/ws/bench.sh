#!/usr/bin/env bash
# Figures of the live channel, over loopback inside a private network namespace that this script
# creates: with 1,000 and then 10,000 WebSocket clients connected, the time from sending a POST
# /api/score to its document having arrived at every client (median and 99th percentile over
# CHANGES changes made one after another), and the server's resident memory per idle connection.
# The same client program (wsload.cpp, one epoll loop) measures tallyboard and two anchors: the
# floor, a bare epoll server writing one fixed frame per connection with one send() each over two
# threads (../shared/tools/wsfloor.c, WSFLOOR_SRC=FILE elsewhere), measured alternately with
# tallyboard, twice each; and a broadcast server built the usual Node.js way (anchor.js: node http +
# npm's ws).
# tallyboard saves every change before it pushes it; its data directory is on tmpfs (/dev/shm) so
# that the figure is the live channel's and not the disk's sync time; DATA_PARENT=DIR puts it
# elsewhere. BEFORE=BINARY measures an older build of tallyboard too, alternately with the others.
# Needs root (unshare -n, file limits).
# Usage: bench/ws/bench.sh [CHANGES]   (default 200)
set -euo pipefail
cd "$(dirname "$0")/../.."

counts=(1000 10000)

# Starts a server in the background with its stderr in $2 and waits (bounded) for the line that
# names its port; sets `pid` and `port`.
start() {
  local pattern=$1 log=$2 i
  shift 2
  : >"$log"  # exists before the server's own redirection, which the background job may not have made yet
  "$@" 2>"$log" &
  pid=$!
  for ((i = 0; i < 200; i++)); do
    port=$(sed -n "s/$pattern/\1/p" "$log" | head -1)
    if [ -n "$port" ]; then return 0; fi
    sleep 0.05
  done
  echo "no port line from $*:" >&2
  cat "$log" >&2
  return 1
}

# Starts the floor on a fixed port and waits (bounded) until it accepts; sets `pid` and `port`.
start_floor() {
  local i
  port=3100
  "$work/wsfloor" "$port" 2 2>"$1" &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "the floor does not listen" >&2
  return 1
}

stop() {
  [ -n "${pid:-}" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print a <= b ? "met" : "MISSED" }'; }
row() { printf '%-58s %12s   %-8s %s\n' "$@"; }

# Everything below runs inside the private network namespace.
measure() {
  local work=$1 changes=$2 load_before
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  ip link set lo up
  # Room for 22,000 client connections and their TIME_WAIT ports, and deep accept queues.
  sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.core.somaxconn=65535
  # Client and server are separate processes: each needs one descriptor per connection and a few.
  ulimit -n "$(ulimit -Hn)"
  if (($(ulimit -n) < ${counts[-1]} + 100)); then
    echo "open files limited to $(ulimit -n); ${counts[-1]} clients need more" >&2
    return 1
  fi
  trap 'stop' EXIT

  local n kind out mode data binary kinds=(tallyboard floor tallyboard2 floor2 anchor)
  if [ -n "${BEFORE:-}" ]; then kinds=(tallyboard floor before tallyboard2 floor2 anchor); fi
  declare -A result
  for n in "${counts[@]}"; do
    # The first run with this many connections in the namespace pays for the kernel's tables and
    # caches growing (seen as a slower first run, whichever server it is): an unmeasured run of the
    # floor takes that.
    start_floor "$work/warm-up-$n.log"
    "$work/wsload" "$port" "$n" 1 "$pid" floor >/dev/null || { stop; return 1; }
    stop
    for kind in "${kinds[@]}"; do
      case $kind in
        tallyboard* | before)
          binary=build/cmd/tallyboard/tallyboard
          if [ "$kind" = before ]; then binary=$BEFORE; fi
          data=$(mktemp -d "${DATA_PARENT:-/dev/shm}/tb-ws-bench.XXXXXX")
          start '.*Starting HTTP server on .*:\([0-9]*\)$' "$work/$kind-$n.log" \
            "$binary" -port 0 -bind 127.0.0.1 -data "$data" -usb=false -instance bench
          ;;
        floor*) start_floor "$work/$kind-$n.log" ;;
        anchor) start '^listening on \([0-9]*\)$' "$work/$kind-$n.log" node bench/ws/anchor.js 0 ;;
      esac
      mode=()
      if [[ $kind == floor* ]]; then mode=(floor); fi
      out=$("$work/wsload" "$port" "$n" "$changes" "$pid" "${mode[@]}") || { stop; cat "$work/$kind-$n.log" >&2; return 1; }
      stop
      if [[ $kind == tallyboard* || $kind == before ]]; then rm -rf "$data"; fi
      echo "$kind: $out"
      result[$kind-$n]=$out
    done
  done

  echo
  echo "machine load average (1, 5, 15 min) before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "live channel: $(nproc) CPUs, $(uname -r), node $(node --version), ws $(node -p 'require("./bench/ws/node_modules/ws/package.json").version'), tallyboard data on $(df --output=fstype "${DATA_PARENT:-/dev/shm}" | tail -1), $changes changes per figure"
  row "figure" "measured" "goal" ""
  local ours theirs r p
  for n in "${counts[@]}"; do
    for p in median p99; do
      local t1 t2 f1 f2
      t1=$(field ${p}_ms "${result[tallyboard-$n]}") t2=$(field ${p}_ms "${result[tallyboard2-$n]}")
      f1=$(field ${p}_ms "${result[floor-$n]}") f2=$(field ${p}_ms "${result[floor2-$n]}")
      row "$n clients: POST to every client, $p, tallyboard, 2 runs (ms)" "$t1 $t2" "" ""
      row "$n clients: POST to every client, $p, floor, 2 runs (ms)" "$f1 $f2" "" ""
      r=$(awk -v a="$t1" -v b="$t2" -v c="$f1" -v d="$f2" 'BEGIN { printf "%.2f", (a + b) / (c + d) }')
      row "  ratio $p tallyboard / floor (both runs)" "$r" "<= 1.1" "$(verdict "$r" 1.1)"
      if [ -n "${BEFORE:-}" ]; then
        row "$n clients: POST to every client, $p, before (ms)" "$(field ${p}_ms "${result[before-$n]}")" "" ""
      fi
    done
    local c1 c2 g1 g2
    c1=$(field server_cpu_ms "${result[tallyboard-$n]}") c2=$(field server_cpu_ms "${result[tallyboard2-$n]}")
    g1=$(field server_cpu_ms "${result[floor-$n]}") g2=$(field server_cpu_ms "${result[floor2-$n]}")
    row "$n clients: server CPU per change, tallyboard, 2 runs (ms)" "$c1 $c2" "" ""
    row "$n clients: server CPU per change, floor, 2 runs (ms)" "$g1 $g2" "" ""
    r=$(awk -v a="$c1" -v b="$c2" -v c="$g1" -v d="$g2" 'BEGIN { printf "%.2f", (a + b) / (c + d) }')
    row "  ratio CPU per change tallyboard / floor (both runs)" "$r" "<= 1.1" "$(verdict "$r" 1.1)"
    if [ -n "${BEFORE:-}" ]; then
      row "$n clients: server CPU per change, before (ms)" "$(field server_cpu_ms "${result[before-$n]}")" "" ""
    fi
    ours=${result[tallyboard-$n]} theirs=${result[anchor-$n]}
    row "$n clients: POST to every client, median, anchor (ms)" "$(field median_ms "$theirs")" "" ""
    row "$n clients: POST to every client, p99, anchor (ms)" "$(field p99_ms "$theirs")" "" ""
    r=$(ratio "$(field p99_ms "$ours")" "$(field p99_ms "$theirs")")
    row "  ratio p99 tallyboard / anchor" "$r" "<= 0.25" "$(verdict "$r" 0.25)"
    row "$n clients: CPU per change, tallyboard / its client (ms)" "$(field server_cpu_ms "$ours") / $(field client_cpu_ms "$ours")" "" ""
    row "$n clients: CPU per change, anchor / its client (ms)" "$(field server_cpu_ms "$theirs") / $(field client_cpu_ms "$theirs")" "" ""
    # The goal holds at the larger count, where what a thread sets up once weighs little.
    if ((n == counts[-1])); then
      row "$n clients: memory per idle connection, tallyboard (B)" "$(field bytes_per_conn "$ours")" "<= 1229" \
        "$(verdict "$(field bytes_per_conn "$ours")" 1229)"
    else
      row "$n clients: memory per idle connection, tallyboard (B)" "$(field bytes_per_conn "$ours")" "" ""
    fi
    if [ -n "${BEFORE:-}" ]; then
      row "$n clients: memory per idle connection, before (B)" "$(field bytes_per_conn "${result[before-$n]}")" "" ""
    fi
    row "$n clients: memory per idle connection, anchor (B)" "$(field bytes_per_conn "$theirs")" "" ""
    row "  ratio memory tallyboard / anchor" "$(ratio "$(field bytes_per_conn "$ours")" "$(field bytes_per_conn "$theirs")")" "" ""
  done
}

if [ "${1:-}" = --in-namespace ]; then
  measure "$2" "$3"
  exit
fi

changes=${1:-200}
[ "$(id -u)" = 0 ] || { echo "bench/ws/bench.sh needs root for its private network namespace" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd bench/ws && npm ci --no-audit --no-fund --loglevel=error)
cmake -S . -B build -DTALLYBOARD_WERROR=ON >/dev/null
cmake --build build --target tallyboard >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
g++ -std=c++23 -O2 -Wall -Wextra -Werror bench/ws/wsload.cpp -o "$work/wsload"
cc -O2 -pthread -o "$work/wsfloor" "${WSFLOOR_SRC:-../shared/tools/wsfloor.c}"
if [ -n "${BEFORE:-}" ]; then BEFORE=$(realpath "$BEFORE"); export BEFORE; fi
unshare -n "$0" --in-namespace "$work" "$changes"
