#!/usr/bin/env bash
# What pages that stopped reading cost the server (stalled.py): 100 pages with a 2 KB receive buffer
# that never read, one page that reads, 400 changes of documents of about 40 KB (a game of 2,000
# finished rounds). Give an older build as well to compare; each binary runs in turn, in a private
# network namespace. Needs root (unshare -n).
# Usage: bench/ws/stalled.sh [BINARY...]   (default: build/cmd/tallyboard/tallyboard)
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" = 0 ] || { echo "bench/ws/stalled.sh needs root for its private network namespace" >&2; exit 1; }
if (($# == 0)); then
  cmake -S . -B build -DTALLYBOARD_WERROR=ON >/dev/null
  cmake --build build --target tallyboard >/dev/null
  set -- build/cmd/tallyboard/tallyboard
fi
binaries=()
for b in "$@"; do binaries+=("$(realpath "$b")"); done
unshare -n sh -c 'ip link set lo up && ulimit -n 4096 && exec /usr/bin/python3 "$0" 100 400 5 "$@"' \
  bench/ws/stalled.py "${binaries[@]}"
