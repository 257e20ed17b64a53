#!/usr/bin/env bash
# What an open status page costs the sending: the headless centre drains a SQLite queue of N rows
# (SMSNum 500, no pause) against the gateway simulator, once alone and once while ten pollers ask
# for /status.json every second (ten browsers with the page open), alternately, RUNS times each.
# Prints the rows per second of each run and the centre's CPU seconds.
# Usage: bench/status-pollers.sh BUILD_DIR [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(readlink -f "${1:?usage: bench/status-pollers.sh BUILD_DIR [ROWS] [RUNS]}")
ROWS=${2:-20000}
RUNS=${3:-2}
WORK=$(mktemp -d /tmp/smsc-pollers.XXXXXX)
SIM=""
trap '[ -n "$SIM" ] && kill "$SIM" 2>/dev/null; pkill -P $$ 2>/dev/null; rm -rf "$WORK"' EXIT

"$BUILD/tools/gateway-sim/sms-gateway-sim" --port 0 >"$WORK/sim.log" 2>&1 &
SIM=$!
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done
PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/sim.log" | head -n 1)
STATUS=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

run() { # number of pollers
  local pollers=$1 db="$WORK/store-$1-$RANDOM.db"
  sqlite3 "$db" <schema/sqlite.sql >/dev/null
  sqlite3 "$db" "INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode)
    VALUES (120, 'http://127.0.0.1:$PORT/sms/send', 'http://127.0.0.1:$PORT/sms/inbox', 'demo', 'demo123', 'Vantelo', '1', '【Vantelo】');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
    INSERT INTO SMS (CellNumber, SMSContent, CreateTime, Status, RetryCount)
      SELECT printf('138%08d', i), 'bench ' || i, datetime('now', 'localtime'), 0, 2 FROM n;"
  printf '[Server]\nDatabaseConnectionString=sqlite:%s\nSecNum=1\nSMSNum=500\nSMSPack=0\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\nStatusPort=%s\n' \
    "$db" "$STATUS" >"$WORK/smscenter.ini"
  local pids=() p
  if [ "$pollers" -gt 0 ]; then
    # One process, a thread per browser: what the pollers cost their own machine stays small.
    python3 - "$STATUS" "$pollers" <<'PY' &
import sys, threading, time, urllib.request
port, count = sys.argv[1], int(sys.argv[2])
def poll():
    while True:
        try:
            urllib.request.urlopen("http://127.0.0.1:%s/status.json" % port, timeout=5).read()
        except Exception:
            pass
        time.sleep(1)
for _ in range(count):
    threading.Thread(target=poll, daemon=True).start()
while True:
    time.sleep(60)
PY
    pids+=($!)
  fi
  local start end
  start=$(date +%s.%N)
  XDG_RUNTIME_DIR=$WORK "$BUILD/src/smscenter" --headless --config "$WORK/smscenter.ini" >"$WORK/centre.log" 2>&1 &
  local centre=$!
  while [ "$(sqlite3 -cmd '.timeout 10000' "$db" 'SELECT count(*) FROM SMS')" -gt 0 ]; do sleep 0.2; done
  end=$(date +%s.%N)
  local cpu
  cpu=$(awk '{print ($14 + $15) / 100}' "/proc/$centre/stat")
  kill -TERM "$centre"; wait "$centre" || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  python3 -c "print('%2d pollers: %d rows in %.1f s, %.0f rows/s, centre CPU %.1f s' % ($pollers, $ROWS, $end - $start, $ROWS / ($end - $start), $cpu))"
}

for _ in $(seq "$RUNS"); do
  run 0
  run 10
done
