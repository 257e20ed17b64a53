#!/usr/bin/env bash
# The tests under sanitizers, each build in its own folder:
#   scripts/sanitize.sh address   every test built with AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread    the pool and service tests built with ThreadSanitizer
#   scripts/sanitize.sh           both
# Any report fails the run. Installs what it needs first (Debian packages, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
WHICH=${1:-all}

./scripts/install-deps.sh

export SMSC_TEST_PG_DIR
SMSC_TEST_PG_DIR=$(mktemp -d /tmp/smsc-pg.XXXXXX)
trap '"$ROOT/scripts/pg-test-server.sh" stop "$SMSC_TEST_PG_DIR"' EXIT
SMSC_TEST_PG=$("$ROOT/scripts/pg-test-server.sh" start "$SMSC_TEST_PG_DIR")
export SMSC_TEST_PG

configure() { # $1: folder, $2: sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMSC_WERROR=ON -DSMSC_BUILD_BENCH=OFF \
    -DSMSC_SANITIZE="$2" >/dev/null
}

if [ "$WHICH" = all ] || [ "$WHICH" = address ]; then
  BUILD=${SMSC_ASAN_BUILD_DIR:-$ROOT/build-asan}
  configure "$BUILD" address,undefined
  cmake --build "$BUILD" -j "$(nproc)"
  # Valgrind cannot run a sanitized program: the helgrind entry is left to the plain build.
  (cd "$BUILD" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$(nproc)" -E Helgrind)
fi

if [ "$WHICH" = all ] || [ "$WHICH" = thread ]; then
  BUILD=${SMSC_TSAN_BUILD_DIR:-$ROOT/build-tsan}
  configure "$BUILD" thread
  cmake --build "$BUILD" -j "$(nproc)" --target smsc_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 \
    "$BUILD/tests/smsc_tests" --gtest_filter='PoolFixture.*:PoolRace.*:Engines/Engine.*:ServiceStart.*:Engines/Faults.*:Engines/Wake.*:OffThread.*'
fi
echo "sanitize: $WHICH passed"
