#!/usr/bin/env bash
# Figures of the mDNS responder: start-up to first announcement, message sizes, the replies a
# 9 KB query of one repeated question draws (all measured between two network namespaces this
# script creates and removes), the parser's cost per datagram, and a bounded fuzz run of the
# parser with its executions and coverage. Needs root.
# Usage: bench/mdns.sh [RUNS] [FUZZ_SECONDS]   (defaults 5 and 30)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
fuzz_seconds=${2:-30}
cmake -S . -B build -DTALLYBOARD_WERROR=ON >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake --build build --target mdns_driver mdns_fuzz_decode >"$log" 2>&1 || { cat "$log"; exit 1; }

/usr/bin/python3 bench/mdns_measure.py build/tests/mdns/mdns_driver "$runs"

g++ -std=c++23 -O2 -I. bench/mdns_decode.cpp internal/mdns/wire.cpp -lldns -o build/mdns_decode_bench
build/mdns_decode_bench

corpus=$(mktemp -d)
trap 'rm -rf "$log" "$corpus"' EXIT
build/tests/mdns/mdns_fuzz_decode -max_total_time="$fuzz_seconds" -timeout=2 -max_len=9100 \
  -print_final_stats=1 "$corpus" tests/mdns/fuzz_seeds >"$corpus/log" 2>&1
echo "fuzzing the packet parser for ${fuzz_seconds} s (fresh corpus from tests/mdns/fuzz_seeds)"
grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^stat::new_units_added|^stat::peak_rss_mb' \
  "$corpus/log" | sed 's/^stat::/  /'
edges=$(sed -nE 's/^INFO: Loaded 1 modules +\(([0-9]+) inline 8-bit counters.*/\1/p' "$corpus/log")
grep -E 'DONE +cov:' "$corpus/log" |
  sed -E "s/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([^ ]+).*/  edges covered: \1 of $edges instrumented (codec, answer rules, inlined library code; ldns itself is not instrumented)\n  features: \2, corpus: \3/"
