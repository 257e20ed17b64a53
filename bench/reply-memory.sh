#!/usr/bin/env bash
# Peak memory of the headless centre for one message whose gateway reply is of a given size,
# against a normal reply: bench/reply-memory.sh [BUILD_DIR] [BYTES, default 64 MiB].
# Prints "reply BYTES: peak RSS N KiB" for a normal reply and for the large one.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BYTES=${2:-67108864}
SIM_BIN="$BUILD/tools/gateway-sim/sms-gateway-sim"
CENTRE="$BUILD/src/smscenter"
WORK=$(mktemp -d /tmp/smsc-mem.XXXXXX)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$SIM_BIN" --port "$PORT" >"$WORK/sim.log" 2>&1 &
SIM=$!
trap 'kill $SIM 2>/dev/null || true; rm -rf "$WORK"' EXIT
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done

run() { # $1: label, $2: forced reply (empty for none)
  rm -f "$WORK/store.db" "$WORK/smscenter.journal"
  sqlite3 "$WORK/store.db" < schema/sqlite.sql
  sqlite3 "$WORK/store.db" "INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode)
    VALUES (120, 'http://127.0.0.1:$PORT/sms/send', 'http://127.0.0.1:$PORT/sms/inbox', 'demo', 'demo123', 'Vantelo', '1', '【V】');
    INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount)
    VALUES (1, '13800000001', 'm', datetime('now', 'localtime'), 0, NULL, 2);"
  printf '[Server]\nDatabaseConnectionString=sqlite:%s\nSecNum=1\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\n' \
    "$WORK/store.db" >"$WORK/smscenter.ini"
  curl -s -X POST "http://127.0.0.1:$PORT/admin/reset" >/dev/null
  [ -n "$2" ] && curl -s -d "$2" "http://127.0.0.1:$PORT/admin/force" >/dev/null
  XDG_RUNTIME_DIR=$WORK /usr/bin/time -f '%M' -o "$WORK/rss" "$CENTRE" --headless --config "$WORK/smscenter.ini" \
    >"$WORK/centre.log" 2>&1 &
  local pid=$!
  # Until the row has been handled (booked or refused), then a clean stop.
  for _ in $(seq 200); do
    [ "$(sqlite3 -cmd '.timeout 10000' "$WORK/store.db" 'SELECT count(*) FROM SMS WHERE RetryCount = 2')" = 0 ] && break
    sleep 0.1
  done
  pkill -TERM -P "$pid" || true # the centre itself, not time
  wait $pid || true
  echo "$1: peak RSS $(cat "$WORK/rss") KiB; $(sqlite3 -cmd '.timeout 10000' "$WORK/store.db" \
    "SELECT (SELECT count(*) FROM SMSHis) || ' sent, ' || count(*) || ' queued ' || ifnull(group_concat(SendStatus), '') FROM SMS")"
}
run "normal reply" ""
run "reply of $BYTES bytes" "kind=large&value=$BYTES"
run "chunked reply of $BYTES bytes" "kind=stream&value=$BYTES"
