#!/usr/bin/env bash
# Builds the Debian package (CPack) and prints its path. Installs what it needs first (Debian
# packages, as root). SMSC_BUILD_DIR: the build folder to package from (default build-package).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${SMSC_BUILD_DIR:-$ROOT/build-package}

./scripts/install-deps.sh >&2
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMSC_BUILD_TESTS=OFF \
    -DSMSC_BUILD_BENCH=OFF >&2
fi
cmake --build "$BUILD" -j "$(nproc)" --target smscenter sms-gateway-sim smscenter-icons smscenter-docs >&2
(cd "$BUILD" && cpack -G DEB >&2)
ls -t "$BUILD"/smscenter_*.deb | head -n 1
