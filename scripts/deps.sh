#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; idempotent.
# Usage: scripts/deps.sh [build|test]   (default: build)
set -euo pipefail
want=(g++ cmake make libboost1.81-dev nlohmann-json3-dev libssl-dev)
want+=(libldns-dev)  # DNS message codec of the mDNS responder
if [ "${1:-build}" = test ]; then
  want+=(libgtest-dev libgmock-dev iproute2 util-linux python3 python3-websockets python3-zeroconf
         avahi-daemon dbus
         chromium wrk nginx-light procps)
  # The kiosk's compositor and its screenshot tool
  want+=(sway grim)
  # Node.js may come from elsewhere with npm inside; only install Debian's when there is none.
  # The browser tests hold playwright-core at 1.61, the last line that runs on Debian 12's Node.js 18.
  command -v npm >/dev/null || want+=(nodejs npm)
  # libFuzzer for the fuzz targets (mDNS packets, HTTP requests, the state file): clang 19 is the
  # first whose C++23 mode accepts libstdc++ 12's std::expected
  want+=(clang-19 libclang-rt-19-dev)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
