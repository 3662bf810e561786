#!/usr/bin/env bash
# Builds the Debian package into dist/: for the machine's own architecture natively, for any other
# (arm64) cross-built with Debian's multiarch toolchain, its unit tests run in qemu-user. Installs what
# it needs first; idempotent. Each build starts from a clean copy of the work tree in build-deb/ARCH.
# Usage: scripts/package.sh [amd64|arm64]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64)
native=$(dpkg --print-architecture)

export DEBIAN_FRONTEND=noninteractive
# libldns-dev ships documentation that differs between architectures, so its amd64 and arm64 packages
# clash on it; leaving those files out lets both be installed.
apt=(apt-get -o DPkg::Lock::Timeout=600 -o 'DPkg::Options::=--path-exclude=/usr/share/doc/libldns-dev/*'
     -y -qq --no-install-recommends)
updated=false
update_once() { $updated || apt-get -o DPkg::Lock::Timeout=600 update -qq; updated=true; }

want=(dpkg-dev debhelper lintian)
for a in "${arches[@]}"; do
  if [ "$a" = "$native" ]; then
    want+=(build-essential)
  else
    want+=("crossbuild-essential-$a" qemu-user-static)
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
      dpkg --add-architecture "$a"
      updated=false
    fi
  fi
done
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  update_once
  "${apt[@]}" install "${missing[@]}" >/dev/null
fi
# The build dependencies as debian/control names them, for the architecture the package is for.
for a in "${arches[@]}"; do
  if ! dpkg-checkbuilddeps -a "$a" debian/control 2>/dev/null; then
    update_once
    "${apt[@]}" build-dep -a "$a" ./ >/dev/null
  fi
done

version=$(dpkg-parsechangelog -S Version)
mkdir -p dist
for a in "${arches[@]}"; do
  stage=build-deb/$a
  rm -rf "$stage"
  mkdir -p "$stage/tallyboard-$version"
  git ls-files -co --exclude-standard -z | tar -c --null -T - -f - | tar -x -C "$stage/tallyboard-$version" -f -
  echo "== tallyboard $version for $a"
  SECONDS=0
  (cd "$stage/tallyboard-$version" &&
     DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
     dpkg-buildpackage -b -us -uc -a "$a" >../build.log 2>&1) ||
    { tail -n 40 "$stage/build.log"; echo "build failed: $stage/build.log"; exit 1; }
  # The kiosk package is the same for every architecture.
  for deb in "tallyboard_${version}_$a.deb" "tallyboard-kiosk_${version}_all.deb"; do
    cp "$stage/$deb" dist/
    echo "built dist/$deb in ${SECONDS}s ($(du -k "dist/$deb" | cut -f1) KiB)"
    lintian --allow-root --fail-on error "dist/$deb" | tail -n 20
  done
done
