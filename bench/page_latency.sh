#!/bin/sh
# Tap-to-other-page latency of the scoreboard page. Usage: bench/page_latency.sh [taps]
# Needs a built program (build/) and `npm ci` in tests/browser. Runs in a private network namespace.
set -eu
cd "$(dirname "$0")/.."
export TALLYBOARD_BIN="${TALLYBOARD_BIN:-$PWD/build/cmd/tallyboard/tallyboard}"
exec unshare -n sh -c 'ip link set lo up && exec node bench/page_latency.mjs "$@"' sh "$@"
