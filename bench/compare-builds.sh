#!/usr/bin/env bash
# One line of bench_dispatch, run with two builds of the program in turn, ROUNDS times each: every
# run, then each build's medians. This VM's figures drift by up to a factor of two from one minute
# to the next, so two builds are only compared side by side, never from runs made apart.
#
#   bench/compare-builds.sh BEFORE_BUILD AFTER_BUILD N RUN [ROUNDS]
#
# e.g. bench/compare-builds.sh ../before/build-bench build-bench 3000 postgres-single 7, with
# SMSC_TEST_PG naming the PostgreSQL server for the postgres runs (see scripts/bench.sh).
set -euo pipefail
[ $# -ge 4 ] || { sed -n '2,9p' "$0"; exit 2; }
BEFORE=$1 AFTER=$2 N=$3 RUN=$4 ROUNDS=${5:-5}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

for ((i = 1; i <= ROUNDS; i++)); do
  for side in before after; do
    build=$BEFORE
    [ "$side" = after ] && build=$AFTER
    line=$("$build/bench/bench_dispatch" "$N" "$RUN" | grep ' msgs ' | tail -1)
    echo "$side: $line"
    # msg/s and CPU ms a message, the two figures compared
    sed -nE 's/.* ([0-9.]+) msg\/s +([0-9.]+) cpu-ms\/msg.*/\1 \2/p' <<<"$line" >>"$OUT/$side"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for side in before after; do
  rate=$(cut -d' ' -f1 "$OUT/$side" | median)
  cpu=$(cut -d' ' -f2 "$OUT/$side" | median)
  range=$(cut -d' ' -f2 "$OUT/$side" | sort -n | sed -n '1p;$p' | paste -sd-)
  printf '%-6s %s %s, %d runs: median %s msg/s, %s CPU ms a message (%s)\n' "$side" "$RUN" "$N" "$ROUNDS" \
    "$rate" "$cpu" "$range"
done
