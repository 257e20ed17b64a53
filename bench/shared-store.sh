#!/usr/bin/env bash
# A SQLite store shared with the business: the centre sends while a business program reads the
# queue in a loop and queues new rows, each without waiting for a lock (as a program that never
# set a busy time-out) and, in a second run, with a busy time-out of 5 s. Prints, for the store in
# WAL mode (as the schema makes it) and in the rollback-journal mode older stores are in: rows
# sent, the business's reads and inserts, how many of each were refused with "database is
# locked", and the centre's own "locked" lines.
# Usage: bench/shared-store.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(readlink -f "${1:?usage: bench/shared-store.sh BUILD_DIR [SECONDS]}")
SECONDS_RUN=${2:-20}
WORK=$(mktemp -d /tmp/smsc-shared.XXXXXX)
SIM=""
trap '[ -n "$SIM" ] && kill "$SIM" 2>/dev/null; rm -rf "$WORK"' EXIT

"$BUILD/tools/gateway-sim/sms-gateway-sim" --port 0 >"$WORK/sim.log" 2>&1 &
SIM=$!
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done
PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/sim.log" | head -n 1)

run() { # journal mode, business busy time-out in seconds
  local mode=$1 wait=$2 db="$WORK/$1-$2.db"
  sqlite3 "$db" <schema/sqlite.sql >/dev/null
  sqlite3 "$db" "PRAGMA journal_mode = $mode" >/dev/null
  sqlite3 "$db" "INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode)
    VALUES (120, 'http://127.0.0.1:$PORT/sms/send', 'http://127.0.0.1:$PORT/sms/inbox', 'demo', 'demo123', 'Vantelo', '1', '【Vantelo】')"
  printf '[Server]\nDatabaseConnectionString=sqlite:%s\nSecNum=1\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\n' \
    "$db" >"$WORK/smscenter.ini"
  "$BUILD/src/smscenter" --headless --config "$WORK/smscenter.ini" >"$WORK/centre.log" 2>&1 &
  local centre=$!
  python3 - "$db" "$wait" "$SECONDS_RUN" >"$WORK/business.txt" <<'PY'
import sqlite3, sys, time, threading
db, wait, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
counts = {"reads": 0, "reads_locked": 0, "inserts": 0, "inserts_locked": 0}
end = time.monotonic() + seconds
def loop(kind, statement, args):
    con = sqlite3.connect(db, timeout=wait, isolation_level=None)
    n = 0
    while time.monotonic() < end:
        try:
            con.execute(statement, args(n)).fetchall()
            counts[kind] += 1
        except sqlite3.OperationalError as e:
            if "locked" not in str(e):
                raise
            counts[kind + "_locked"] += 1
        n += 1
        time.sleep(0.002)
reader = threading.Thread(target=loop, args=("reads",
    "SELECT count(*), min(CreateTime) FROM SMS WHERE Status = 0", lambda n: ()))
writer = threading.Thread(target=loop, args=("inserts",
    "INSERT INTO SMS (CellNumber, SMSContent, RetryCount) VALUES (?, ?, 2)",
    lambda n: ("1380%07d" % n, "业务消息 %d" % n)))
reader.start(); writer.start(); reader.join(); writer.join()
print("{reads} {reads_locked} {inserts} {inserts_locked}".format(**counts))
PY
  sleep 3 # the last rows queued go out
  kill -TERM "$centre"; wait "$centre" || true
  read -r reads reads_locked inserts inserts_locked <"$WORK/business.txt"
  local sent centre_locked
  sent=$(sqlite3 -cmd '.timeout 10000' "$db" "SELECT count(*) FROM SMSHis WHERE Status = 2")
  centre_locked=$(grep -c "database is locked" "$WORK/centre.log" || true)
  printf '%-6s business wait %-3s: sent %6s | reads %6s, locked %5s | inserts %6s, locked %5s | centre locked lines %s\n' \
    "$mode" "${wait}s" "$sent" "$reads" "$reads_locked" "$inserts" "$inserts_locked" "$centre_locked"
  [ "$centre_locked" = 0 ] || echo "       the centre's first: $(grep -m 1 "database is locked" "$WORK/centre.log")"
}

echo "shared SQLite store, $SECONDS_RUN s each, business reading and queueing every 2 ms"
for mode in delete wal; do
  run "$mode" 0
  run "$mode" 5
done
