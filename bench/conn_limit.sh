#!/usr/bin/env bash
# The connection limit under load, at a scaled-down open-file limit: the program's resident memory with
# every place taken by the costliest connections (stalled request heads) beside as many idle ones (the
# anchor), and the time from a fresh connect to its answer at the limit beside the same below it.
# Over loopback inside a private network namespace that this script creates. Needs root (unshare -n).
# Usage: bench/conn_limit.sh [BINARY] [OPEN-FILE LIMIT]   (default build/cmd/tallyboard/tallyboard 2048)
set -euo pipefail
cd "$(dirname "$0")/.."
exec unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 bench/conn_limit.py "$@"' sh \
  "${1:-build/cmd/tallyboard/tallyboard}" "${2:-2048}"
