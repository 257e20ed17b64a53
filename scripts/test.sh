#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs first (Debian packages, as root).
# Arguments go to ctest and select tests (e.g. scripts/test.sh -R Faults); the fuzz and sanitizer
# runs are then left out.
#
# scripts/test.sh --loaded runs the ctest suite and the AddressSanitizer suite with a CPU-bound
# process per core beside them for the whole run (two on two cores), as on a machine busy with
# other work (not in .ci/run). On a larger machine, `taskset -c 0,1 scripts/test.sh --loaded` runs
# it as on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${SMSC_BUILD_DIR:-$ROOT/build-test}

LOADED=0
if [ "${1:-}" = "--loaded" ]; then
  LOADED=1
  shift
fi

./scripts/install-deps.sh

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMSC_WERROR=ON
cmake --build "$BUILD" -j "$(nproc)"

# A private PostgreSQL server on a free loopback port, gone when the tests are.
export SMSC_TEST_PG_DIR
SMSC_TEST_PG_DIR=$(mktemp -d /tmp/smsc-pg.XXXXXX)
trap '"$ROOT/scripts/pg-test-server.sh" stop "$SMSC_TEST_PG_DIR"' EXIT
SMSC_TEST_PG=$("$ROOT/scripts/pg-test-server.sh" start "$SMSC_TEST_PG_DIR")
export SMSC_TEST_PG

if [ "$LOADED" = 1 ]; then
  # A busy loop per core, ended with the run whatever way it ends.
  BUSY=()
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    BUSY+=($!)
  done
  trap 'kill "${BUSY[@]}" 2>/dev/null || true; "$ROOT/scripts/pg-test-server.sh" stop "$SMSC_TEST_PG_DIR"' EXIT
  echo "test: ${#BUSY[@]} busy processes beside the run (${BUSY[*]})"
  (cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" "$@")
  ./scripts/sanitize.sh address
  echo "test: the loaded run passed"
  exit 0
fi

(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" "$@")

# Then the package (installed on this machine and removed again, so as root), every fuzz target
# for a few seconds (scripts/fuzz.sh with no argument runs the long form), then
# the tests under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
if [ $# -eq 0 ]; then
  # The Debian package from this build, installed, tried and removed again.
  ./scripts/package-test.sh "$(SMSC_BUILD_DIR=$BUILD ./scripts/package.sh)"
  ./scripts/fuzz.sh 10
  ./scripts/sanitize.sh
fi
