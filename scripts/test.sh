#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs first (Debian packages, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${SMSC_BUILD_DIR:-$ROOT/build-test}

./scripts/install-deps.sh

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMSC_WERROR=ON
cmake --build "$BUILD" -j "$(nproc)"

cd "$BUILD"
ctest --output-on-failure -j "$(nproc)"
