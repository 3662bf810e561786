#!/usr/bin/env bash
# Memory that hostile clients can make the HTTP server hold (an endless chunk-extension line, many
# stalled request heads), beside as many idle connections; measured over loopback inside a private
# network namespace that this script creates. Needs root (unshare -n). Give several programs, such
# as an older build, to compare them in one run.
# Usage: bench/http_hold.sh [BINARY...]   (default build/cmd/tallyboard/tallyboard)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then set -- build/cmd/tallyboard/tallyboard; fi
exec unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 bench/http_hold.py "$@"' sh "$@"
