#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server; arguments go to tallyboard.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
scripts/build.sh build -DBUILD_TESTING=OFF
exec build/cmd/tallyboard/tallyboard "$@"
