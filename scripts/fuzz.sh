#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each one for a bounded time, starting from the seeds under fuzz/seeds.
#   scripts/fuzz.sh [SECONDS]   seconds per target, 300 by default (the test command uses 10)
# A failing property or a crash stops with the input under build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_PER_TARGET=${1:-300}
BUILD=${SMSC_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}

./scripts/install-deps.sh

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DSMSC_FUZZ=ON -DSMSC_SANITIZE=address,undefined -DSMSC_BUILD_TESTS=OFF -DSMSC_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target fuzz_all -j "$(nproc)"

mkdir -p "$BUILD/artifacts"
for seeds in "$ROOT"/fuzz/seeds/*/; do
  target=$(basename "$seeds")
  corpus="$BUILD/corpus/$target"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${SECONDS_PER_TARGET}s"
  # New inputs go to the first folder; the seeds stay as they are.
  "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" \
    "$corpus" "$seeds" 2>"$BUILD/fuzz-$target.log" \
    || { tail -n 40 "$BUILD/fuzz-$target.log" >&2; echo "fuzz: $target FAILED" >&2; exit 1; }
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$BUILD/fuzz-$target.log" | tr '\n' ' '
  echo
done
echo "fuzz: every target passed"
