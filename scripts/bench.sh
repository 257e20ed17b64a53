#!/usr/bin/env bash
# Builds and runs the benchmarks: the gateway client's hot functions, then end-to-end dispatch on
# SQLite and on private PostgreSQL servers, one with fsync off (as the tests run it) and one with
# fsync on (as a real server runs), for N = 1000 and 5000 messages (or the counts given), and one
# and two centres sharing a queue.
#
#   scripts/bench.sh [N...]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${SMSC_BUILD_DIR:-$ROOT/build-bench}
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(1000 5000)
./scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSMSC_BUILD_TESTS=ON -DSMSC_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bench_gateway bench_dispatch smscenter sms-gateway-sim

# System calls are counted on the raw_syscalls tracepoint: tracefs, mounted when we may.
if [ ! -d /sys/kernel/tracing/events ] && [ "$(id -u)" -eq 0 ]; then
  mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null || true
fi

OFF=$(mktemp -d /tmp/smsc-pg.XXXXXX)
ON=$(mktemp -d /tmp/smsc-pg.XXXXXX)
trap '"$ROOT/scripts/pg-test-server.sh" stop "$OFF"; "$ROOT/scripts/pg-test-server.sh" stop "$ON"' EXIT
PG_OFF=$("$ROOT/scripts/pg-test-server.sh" start "$OFF")
PG_ON=$(SMSC_PG_FSYNC=on "$ROOT/scripts/pg-test-server.sh" start "$ON")

"$BUILD/bench/bench_gateway"
for n in "${COUNTS[@]}"; do
  for run in sqlite-single sqlite-packed; do
    "$BUILD/bench/bench_dispatch" "$n" "$run"
  done
  for run in postgres-single postgres-packed; do
    SMSC_TEST_PG=$PG_OFF "$BUILD/bench/bench_dispatch" "$n" "$run"
    SMSC_TEST_PG=$PG_ON "$BUILD/bench/bench_dispatch" "$n" "$run"
  done
  SMSC_TEST_PG=$PG_ON "$BUILD/bench/bench_dispatch" "$n" postgres-shared
  SMSC_TEST_PG=$PG_ON "$BUILD/bench/bench_dispatch" "$n" postgres-scale
done
