#!/usr/bin/env bash
# A gateway slower than the wait: the headless centre against the simulator answering every request
# after LATENCY ms, two messages queued with RetryCount 2, for SECONDS seconds.
#   bench/slow-gateway.sh [BUILD_DIR] [GATEWAY_TIMEOUT_MS, default 5000] [LATENCY_MS, default 7000] [SECONDS, default 50]
# Prints how many messages the gateway accepted and how the store booked them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
WAIT=${2:-5000}
LATENCY=${3:-7000}
SECONDS_RUN=${4:-50}
WORK=$(mktemp -d /tmp/smsc-slow.XXXXXX)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$BUILD/tools/gateway-sim/sms-gateway-sim" --port "$PORT" >"$WORK/sim.log" 2>&1 &
SIM=$!
trap 'kill $SIM 2>/dev/null || true; rm -rf "$WORK"' EXIT
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done
curl -s -X POST "http://127.0.0.1:$PORT/admin/latency" -d "ms=$LATENCY" >/dev/null
sqlite3 "$WORK/store.db" < schema/sqlite.sql
sqlite3 "$WORK/store.db" "INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode)
  VALUES (120, 'http://127.0.0.1:$PORT/sms/send', 'http://127.0.0.1:$PORT/sms/inbox', 'demo', 'demo123', '', '1', '【Vantelo】');
  INSERT INTO SMS (CellNumber, SMSContent, RetryCount) VALUES ('13800000001', 'a', 2), ('13800000002', 'b', 2);"
cat >"$WORK/smscenter.ini" <<INI
[Server]
DatabaseConnectionString=sqlite:$WORK/store.db
SecNum=1
SendPauseMs=0
SendFromHour=0
SendToHour=23
GatewayTimeoutMs=$WAIT
INI
timeout "$SECONDS_RUN" "$BUILD/src/smscenter" --headless --config "$WORK/smscenter.ini" >"$WORK/centre.log" 2>&1 || true
echo "GatewayTimeoutMs=$WAIT, gateway latency $LATENCY ms, $SECONDS_RUN s"
echo "accepted by the gateway: $(curl -s "http://127.0.0.1:$PORT/admin/sent" | grep -o '"id"' | wc -l)"
sqlite3 -separator ' | ' "$WORK/store.db" "SELECT 'SMSHis', SysNo, Status, SendStatus FROM SMSHis;
  SELECT 'SMS', SysNo, RetryCount, SendStatus FROM SMS;"
