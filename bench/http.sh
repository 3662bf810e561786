#!/usr/bin/env bash
# Figures of the HTTP server, measured over loopback inside a private network namespace that
# this script creates: GET /api/state with wrk beside nginx serving the same bytes from a file;
# POST /api/score with its durable save beside the bare save in a loop (64 clients, whose changes
# may share a save, and a single client's median latency beside one bare save); resident memory at idle
# and under load; time from exec to the listening line. Needs root (unshare -n).
# The machine may be busy with other work and its disk's sync rate drifts, so each pair of rates
# is measured in alternating 2-second slices and compared over the same stretch of time.
# Usage: bench/http.sh [SECONDS] [STARTS]   (defaults 10 and 20: seconds of load per figure, starts timed)
set -euo pipefail
cd "$(dirname "$0")/.."

port=3000
nginx_port=8080
wrk_settings=(-t2 -c64)

# A line of /proc/PID/status in kB: rss PID [FIELD], FIELD VmRSS by default.
rss() {
  local key value _
  while read -r key value _; do
    if [ "$key" = "${2:-VmRSS}:" ]; then echo "$value"; return; fi
  done <"/proc/$1/status"
}

# Runs wrk for one slice against the arguments given; sets `rps` and raises `peak` to the highest
# VmRSS (kB) of process $1 seen while wrk ran (0: watch nothing).
load() {
  local watch=$1 out=$2 w i r
  shift 2
  wrk "${wrk_settings[@]}" -d"${slice}s" "$@" >"$out" 2>&1 &
  w=$!
  for ((i = 0; i < slice * 10 + 100; i++)); do
    kill -0 "$w" 2>/dev/null || break
    if [ "$watch" != 0 ]; then
      r=$(rss "$watch")
      if ((r > peak)); then peak=$r; fi
    fi
    sleep 0.1
  done
  wait "$w" || { cat "$out"; return 1; }
  rps=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$out")
  # Errors or failed replies make the rate meaningless; show them beside it.
  if grep -qE 'Non-2xx|Socket errors' "$out"; then
    echo "warning, wrk $*:" >&2
    grep -E 'Non-2xx|Socket errors' "$out" >&2
  fi
}

fetch() {
  /usr/bin/python3 -c 'import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1]).read())' "$1"
}

# Waits (bounded) until a TCP port on loopback accepts.
wait_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
verdict() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN { ok = op == ">=" ? a >= b : a < b; print ok ? "met" : "MISSED" }'; }
row() { printf '%-52s %12s   %-8s %s\n' "$@"; }

# Everything below runs inside the private network namespace.
measure() {
  local work=$1 load_before
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  ip link set lo up
  local bin=build/cmd/tallyboard/tallyboard
  local pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait' EXIT

  # --- our server, fresh data directory
  mkdir "$work/data"
  "$bin" -port "$port" -bind 127.0.0.1 -data "$work/data" -usb=false 2>"$work/server.log" &
  local srv=$!
  pids+=("$srv")
  wait_port "$port"
  sleep 0.5
  local rss_idle rss_anon rss_file
  rss_idle=$(rss "$srv") rss_anon=$(rss "$srv" RssAnon) rss_file=$(rss "$srv" RssFile)

  # --- nginx serving the state document's bytes from a file at the same path
  local ng=$work/nginx
  mkdir -p "$ng/www/api"
  fetch "http://127.0.0.1:$port/api/state" >"$ng/www/api/state"
  cat >"$ng/nginx.conf" <<EOF
worker_processes 2;
pid $ng/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ng/body;
  proxy_temp_path $ng/proxy;
  fastcgi_temp_path $ng/fastcgi;
  uwsgi_temp_path $ng/uwsgi;
  scgi_temp_path $ng/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $ng/www;
  }
}
EOF
  nginx -p "$ng" -c "$ng/nginx.conf" -e "$ng/error.log" -g 'daemon off;' &
  pids+=("$!")
  wait_port "$nginx_port"
  fetch "http://127.0.0.1:$nginx_port/api/state" | cmp -s - "$ng/www/api/state" ||
    { echo "nginx does not serve the state document's bytes" >&2; return 1; }

  # --- GET: ours and nginx, slice by slice
  local get_ours=0 get_nginx=0 rss_get i
  peak=0
  for ((i = 0; i < slices; i++)); do
    load "$srv" "$work/wrk-get" "http://127.0.0.1:$port/api/state"
    get_ours=$((get_ours + rps))
    load 0 "$work/wrk-nginx" "http://127.0.0.1:$nginx_port/api/state"
    get_nginx=$((get_nginx + rps))
  done
  get_ours=$((get_ours / slices)) get_nginx=$((get_nginx / slices)) rss_get=$peak
  kill "${pids[1]}"

  # --- POST with its save and the bare save on the same file system, slice by slice
  local post=0 rss_post posts=0 saved saves=0 save_seconds=0 n s save_rate slice_ratios=""
  peak=0
  for ((i = 0; i < slices; i++)); do
    load "$srv" "$work/wrk-post" -s bench/http/post.lua "http://127.0.0.1:$port/api/score?team=red"
    post=$((post + rps))
    posts=$((posts + $(awk '/requests in/ {print $1}' "$work/wrk-post")))
    n=$("$work/save_loop" "$work/saves" "$slice" 10000000)
    read -r n s <<<"$n"
    saves=$((saves + n))
    save_seconds=$(awk -v a="$save_seconds" -v b="$s" 'BEGIN { print a + b }')
    slice_ratios+="$(ratio "$rps" "$(awk -v n="$n" -v s="$s" 'BEGIN { print n / s }')") "
  done
  post=$((post / slices)) rss_post=$peak
  save_rate=$(awk -v n="$saves" -v s="$save_seconds" 'BEGIN { printf "%d", n / s }')

  # --- one client alone: each POST waits for its own save
  local single_ms save_ms
  wrk -t1 -c1 -d"${slice}s" --latency -s bench/http/post.lua "http://127.0.0.1:$port/api/score?team=green" >"$work/wrk-single"
  single_ms=$(awk '$1 == "50%" { v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
                 printf "%.2f", u == "us" ? v / 1000 : u == "s" ? v * 1000 : v }' "$work/wrk-single")
  save_ms=$(awk -v n="$saves" -v s="$save_seconds" 'BEGIN { printf "%.2f", s * 1000 / n }')
  saved=$(awk -F': ' '/"red_score"/ {sub(",", "", $2); print $2}' "$work/data/state.json")
  local green_saved
  green_saved=$(awk -F': ' '/"green_score"/ {print $2}' "$work/data/state.json")
  sleep 1
  local rss_after
  rss_after=$(rss "$srv")
  kill "$srv"
  wait "$srv" || true

  # --- start-up: exec to the listening line, with the state file of the runs above to load
  local times start_ms start_min
  times=$("$work/start_time" "$starts" "$bin" -port "$port" -bind 127.0.0.1 -data "$work/data" -usb=false)
  start_ms=$(echo "$times" | awk '{ n = NF; m = n % 2 ? $((n + 1) / 2) : ($(n / 2) + $(n / 2 + 1)) / 2; printf "%.1f", m }')
  start_min=$(echo "$times" | awk '{ printf "%.1f", $1 }')

  local get_ratio post_ratio
  get_ratio=$(ratio "$get_ours" "$get_nginx")
  post_ratio=$(ratio "$post" "$save_rate")
  echo "tallyboard HTTP server: $(nproc) CPUs, kernel $(uname -r), data on $(df --output=fstype "$work" | tail -1)"
  echo "wrk ${wrk_settings[*]} over loopback, $slices alternating slices of ${slice} s per rate"
  echo "machine load average (1, 5, 15 min) before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
  row "figure" "measured" "goal" ""
  row "GET /api/state, tallyboard (req/s)" "$get_ours" "" ""
  row "GET /api/state as a file, nginx 2 workers (req/s)" "$get_nginx" "" ""
  row "  ratio tallyboard / nginx" "$get_ratio" ">= 1.3" "$(verdict "$get_ratio" ">=" 1.3)"
  row "POST /api/score?team=red with save, 64 clients (req/s)" "$post" "" ""
  row "bare save, Manager::Save in a loop (saves/s)" "$save_rate" "" ""
  row "  ratio POST / bare save" "$post_ratio" ">= 1.0" "$(verdict "$post_ratio" ">=" 1.0)"
  row "POST, one client alone, median latency (ms)" "$single_ms" "" ""
  row "bare save, mean time of one (ms)" "$save_ms" "" ""
  row "  ratio one client's POST / bare save" "$(ratio "$single_ms" "$save_ms")" "" ""
  row "resident memory, idle after start (MB)" "$(mb "$rss_idle")" "< 8" "$(verdict "$rss_idle" "<" 8192)"
  row "  of which anonymous / file-backed (MB)" "$(mb "$rss_anon") / $(mb "$rss_file")" "" ""
  row "resident memory, peak under GET load (MB)" "$(mb "$rss_get")" "" ""
  row "resident memory, peak under POST load (MB)" "$(mb "$rss_post")" "" ""
  row "resident memory, idle after the load (MB)" "$(mb "$rss_after")" "< 8" "$(verdict "$rss_after" "<" 8192)"
  row "exec to listening line, median of $starts starts (ms)" "$start_ms" "< 20" "$(verdict "$start_ms" "<" 20)"
  row "exec to listening line, fastest start (ms)" "$start_min" "" ""
  echo "POST / bare save per slice: $slice_ratios"
  echo "POST run: wrk counted $posts replies; state.json holds red_score $saved; one client: green_score $green_saved"
  echo "start times (ms, sorted): $times"
}

if [ "${1:-}" = --in-namespace ]; then
  slice=2 slices=$(($3 > 2 ? $3 / 2 : 1)) starts=$4
  measure "$2"
  exit
fi

seconds=${1:-10}
starts=${2:-20}
[ "$(id -u)" = 0 ] || { echo "bench/http.sh needs root for its private network namespace" >&2; exit 1; }
cmake -S . -B build -DTALLYBOARD_WERROR=ON >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # nginx's workers run as nobody and read their file below it
cmake --build build --target tallyboard tb_persistenz >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
flags=(-std=c++23 -O2 -Wall -Wextra -Werror -I.)
g++ "${flags[@]}" bench/http/save_loop.cpp -o "$work/save_loop" \
  build/internal/persistenz/libtb_persistenz.a build/internal/logik/libtb_logik.a build/internal/base/libtb_base.a
g++ "${flags[@]}" bench/http/start_time.cpp -o "$work/start_time"
unshare -n "$0" --in-namespace "$work" "$seconds" "$starts"
