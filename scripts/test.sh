#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the optimised build with all tests,
# then the unit tests again under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
jobs=$(nproc)
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTALLYBOARD_SANITIZE=address,undefined
(cd build-asan && ctest --output-on-failure -j "$jobs" -L unit --timeout 300)
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DTALLYBOARD_SANITIZE=thread
(cd build-tsan && ctest --output-on-failure -j "$jobs" -L concurrent --timeout 300)
