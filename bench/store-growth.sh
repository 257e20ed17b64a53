#!/usr/bin/env bash
# The same traffic on an empty store and on one grown by years of use, side by side in one run.
#
#   bench/store-growth.sh BUILD_DIR sqlite   [HISTORY] [STALE] [FRESH]
#   bench/store-growth.sh BUILD_DIR postgres [HISTORY] [STALE] [FRESH]
#
# The grown store holds HISTORY rows in SMSHis and STALE rows queued in SMS longer ago than SMSHour
# (72 hours), which the centre never sends and never moves. Both stores then get FRESH new rows:
# 2% to numbers the simulator refuses (RetryCount 0, so they go to SMSHis as failed), 10% in packed
# groups of 20 (ToCom 400001, one text per group), the rest single. The headless centre of BUILD_DIR
# (SecNum=1, SendPauseMs=0, SMSNum=500) sends them to the gateway simulator until none is left.
# Printed per store: the time to build it, msg/s, the centre's CPU ms per message, and the time of
# one queue selection (the statement the cycle runs, timed 20 times by the engine's own client).
#
# Defaults: sqlite 2,000,000 / 300,000 / 2,000; postgres 10,000,000 / 1,000,000 / 2,000.
# Needs: sqlite3 or psql; for postgres a server in SMSC_TEST_PG (libpq conninfo, e.g. as printed by
# scripts/pg-test-server.sh), where it makes and drops the schemas bench_empty and bench_grown.
# Disk: about 250 MB for the SQLite defaults (in /tmp), about 2.5 GB in the PostgreSQL server's
# data folder; memory: the centre stays under 60 MB, the engines take what they are configured for.
# Set-up time on 2 cores: SQLite about a minute, PostgreSQL a few minutes.
# SMSC_SCHEMA_DIR: the schema files to build the stores from (default: this checkout's schema/), so
# that a build of an earlier version can be measured with its own schema; SMSC_BENCH_AGE_FORM=
# hour-count times the selection as earlier versions wrote it (the hour count on CreateTime itself).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 2; fi
BUILD=$1
ENGINE=$2
case "$ENGINE" in
  sqlite) HISTORY=${3:-2000000}; STALE=${4:-300000} ;;
  postgres) HISTORY=${3:-10000000}; STALE=${4:-1000000}
    [ -n "${SMSC_TEST_PG:-}" ] || { echo "store-growth: set SMSC_TEST_PG to a PostgreSQL conninfo" >&2; exit 2; } ;;
  *) echo "store-growth: the engine is sqlite or postgres" >&2; exit 2 ;;
esac
FRESH=${5:-2000}
SCHEMA=${SMSC_SCHEMA_DIR:-schema}
WORK=$(mktemp -d /tmp/smsc-growth.XXXXXX)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$BUILD/tools/gateway-sim/sms-gateway-sim" --port "$PORT" >"$WORK/sim.log" 2>&1 &
SIM=$!
CENTRE=""
cleanup() {
  [ -n "$CENTRE" ] && kill "$CENTRE" 2>/dev/null || true
  kill "$SIM" 2>/dev/null || true
  if [ "$ENGINE" = postgres ]; then
    psql -q "$SMSC_TEST_PG" -c "DROP SCHEMA IF EXISTS bench_empty CASCADE; DROP SCHEMA IF EXISTS bench_grown CASCADE" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done
GW="http://127.0.0.1:$PORT"
TICKS=$(getconf CLK_TCK)

# Runs SQL on the store named $1 (bench_empty or bench_grown); reads the SQL from standard input.
sql() {
  if [ "$ENGINE" = sqlite ]; then
    sqlite3 -batch "$WORK/$1.db"
  else
    PGOPTIONS="-c search_path=$1" psql -q -X -At -v ON_ERROR_STOP=1 "$SMSC_TEST_PG"
  fi
}

connection_string() {
  if [ "$ENGINE" = sqlite ]; then echo "sqlite:$WORK/$1.db"
  else echo "$SMSC_TEST_PG options='-c search_path=$1'"; fi
}

# The first N whole numbers as rows of a column i.
series() {
  if [ "$ENGINE" = sqlite ]; then
    echo "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) SELECT i FROM n)"
  else
    echo "(SELECT i FROM generate_series(1, $1) AS g(i))"
  fi
}

ago() { # a time N days back, in the engine's form
  if [ "$ENGINE" = sqlite ]; then echo "datetime('now', 'localtime', '-$1 days')"
  else echo "localtimestamp(0) - interval '$1 days'"; fi
}

make_store() { # name history stale
  local name=$1 history=$2 stale=$3
  if [ "$ENGINE" = postgres ]; then
    psql -q -X "$SMSC_TEST_PG" -c "SET client_min_messages = warning; DROP SCHEMA IF EXISTS $name CASCADE; CREATE SCHEMA $name" >/dev/null
  fi
  sql "$name" <"$SCHEMA/$ENGINE$([ "$ENGINE" = postgres ] && echo ql).sql" >/dev/null
  {
    echo "INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode)
          VALUES (120, '$GW/sms/send', '$GW/sms/inbox', 'demo', 'demo123', 'Vantelo', '1', '【Vantelo】');"
    if [ "$history" -gt 0 ]; then
      echo "INSERT INTO SMSHis (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount, SendStatus)
            SELECT i, CAST(13800000000 + i % 10000 AS TEXT), 'history ' || i, $(ago 400), 2, NULL, 2,
                   '2612150000' || i FROM $(series "$history") AS s;"
    fi
    if [ "$stale" -gt 0 ]; then
      echo "INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount)
            SELECT $history + i, CAST(13900000000 + i % 10000 AS TEXT), 'stale ' || i, $(ago 30), 0,
                   NULL, 2 FROM $(series "$stale") AS s;"
    fi
    # New rows are numbered after every row of the store, as years of use would have it.
    [ "$ENGINE" = postgres ] && [ $((history + stale)) -gt 0 ] &&
      echo "SELECT setval(pg_get_serial_sequence('sms', 'sysno'), $((history + stale)));"
    echo "ANALYZE;"
  } | sql "$name" >/dev/null
}

queue_fresh() { # name: FRESH rows numbered after everything in the store
  sql "$1" <<SQL >/dev/null
INSERT INTO SMS (CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount)
SELECT CAST(CASE WHEN i % 50 = 0 THEN 10000000000 ELSE 13700000000 END + i AS TEXT),
       CASE WHEN i % 10 = 1 THEN 'fresh group ' || (i / 200) ELSE 'fresh ' || i END,
       $(if [ "$ENGINE" = sqlite ]; then echo "datetime('now', 'localtime')"; else echo "localtimestamp(0)"; fi), 0,
       CASE WHEN i % 10 = 1 THEN 400001 END, CASE WHEN i % 50 = 0 THEN 0 ELSE 2 END
FROM $(series "$FRESH") AS s;
ANALYZE;
SQL
}

# The queue selection as the cycle writes it for this engine, timed 20 times; prints ms per run.
selection_ms() {
  local name=$1 query
  if [ "$ENGINE" = sqlite ]; then
    local bound hour
    hour=$(date '+%Y-%m-%d %H:00:00')
    bound=$(date -d "$(date '+%Y-%m-%d %H:00:00') + 1 hour - 72 hours - 1 day" '+%Y-%m-%d %H:%M:%S')
    local range="likelihood(CreateTime >= '$bound', 0.001) AND "
    [ "${SMSC_BENCH_AGE_FORM:-}" = hour-count ] && range=""
    query="SELECT * FROM SMS WHERE ${range}strftime('%Y-%m-%d %H:00:00', CreateTime, '+72 hours') > '$hour' AND Status = 0 AND (coalesce(ToCom, 0) = 0 OR ToCom = 181818) AND CellNumber GLOB '[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]' ORDER BY SysNo LIMIT 500"
    local start end
    start=$(date +%s%N)
    for _ in $(seq 20); do echo "$query;"; done | sqlite3 -batch "$WORK/$name.db" >/dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.2f\n", ns / 20 / 1000000 }'
  else
    local age="CreateTime >= date_trunc('hour', localtimestamp) + interval '1 hour' - interval '72 hours'"
    [ "${SMSC_BENCH_AGE_FORM:-}" = hour-count ] &&
      age="date_trunc('hour', CreateTime + interval '72 hours') > date_trunc('hour', localtimestamp)"
    query="SELECT * FROM SMS WHERE $age AND Status = 0 AND (coalesce(ToCom, 0) = 0 OR ToCom = 181818) AND CellNumber ~ '^[0-9]{11}\$' ORDER BY SysNo LIMIT 500"
    for _ in $(seq 20); do echo "EXPLAIN (ANALYZE, TIMING OFF, SUMMARY ON) $query;"; done | sql "$name" |
      sed -n 's/^Execution Time: \([0-9.]*\) ms/\1/p' | awk '{ s += $1 } END { printf "%.2f\n", s / NR }'
  fi
}

run_centre() { # name first: prints "seconds cpu_ms"
  local name=$1 first=$2
  cat >"$WORK/$name.ini" <<INI
[Server]
DatabaseConnectionString=$(connection_string "$name")
SecNum=1
SMSNum=500
SendPauseMs=0
SendFromHour=0
SendToHour=23
INI
  local start end left stat
  start=$(date +%s%N)
  "$BUILD/src/smscenter" --headless --config "$WORK/$name.ini" >"$WORK/$name.log" 2>&1 &
  CENTRE=$!
  for _ in $(seq 6000); do
    # By the primary key: a question that reads only the fresh rows, so that the watching costs
    # the centre nothing on the grown store.
    left=$(echo "SELECT count(*) FROM SMS WHERE SysNo >= $first;" | sql "$name" 2>/dev/null || echo "?")
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  end=$(date +%s%N)
  stat=$(cut -d' ' -f14,15 "/proc/$CENTRE/stat")
  kill -TERM "$CENTRE"; wait "$CENTRE" || true
  CENTRE=""
  [ "$left" = 0 ] || { tail -20 "$WORK/$name.log" >&2; echo "store-growth: the centre did not send everything" >&2; exit 1; }
  set -- $stat
  echo "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1000000000 }') $(( ($1 + $2) * 1000 / TICKS ))"
}

printf '%-8s %-7s %10s %9s %9s %7s %12s %13s\n' engine store history stale 'set-up s' 'msg/s' 'CPU ms/msg' 'selection ms'
for name in bench_empty bench_grown; do
  if [ "$name" = bench_empty ]; then h=0; s=0; else h=$HISTORY; s=$STALE; fi
  t0=$(date +%s)
  make_store "$name" "$h" "$s"
  queue_fresh "$name"
  setup=$(( $(date +%s) - t0 ))
  select_ms=$(selection_ms "$name")
  read -r seconds cpu_ms < <(run_centre "$name" $((h + s + 1)))
  printf '%-8s %-7s %10s %9s %9s %7.1f %12.2f %13s\n' "$ENGINE" "${name#bench_}" "$h" "$s" "$setup" \
    "$(awk -v n="$FRESH" -v s="$seconds" 'BEGIN { print n / s }')" \
    "$(awk -v c="$cpu_ms" -v n="$FRESH" 'BEGIN { print c / n }')" "$select_ms"
  if [ "$ENGINE" = sqlite ]; then rm -f "$WORK/$name.db"*; fi
done
