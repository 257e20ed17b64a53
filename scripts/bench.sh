#!/usr/bin/env bash
# Builds and runs the benchmarks: the gateway client's hot functions, then end-to-end dispatch
# throughput on SQLite and on a private PostgreSQL server.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${SMSC_BUILD_DIR:-$ROOT/build-bench}
./scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target bench_gateway bench_dispatch

export SMSC_TEST_PG_DIR
SMSC_TEST_PG_DIR=$(mktemp -d /tmp/smsc-pg.XXXXXX)
trap '"$ROOT/scripts/pg-test-server.sh" stop "$SMSC_TEST_PG_DIR"' EXIT
SMSC_TEST_PG=$("$ROOT/scripts/pg-test-server.sh" start "$SMSC_TEST_PG_DIR")
export SMSC_TEST_PG

"$BUILD/bench/bench_gateway"
"$BUILD/bench/bench_dispatch" "${1:-1000}"
