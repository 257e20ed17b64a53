#!/usr/bin/env bash
# The demo: a fresh SQLite store with a realistic queue, the local gateway simulator, and the SMS
# centre dispatching into it. Installs what it needs first (Debian packages, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${SMSC_BUILD_DIR:-$ROOT/build-demo}
DEMO=${SMSC_DEMO_DIR:-$ROOT/demo-run}

./scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSMSC_BUILD_TESTS=OFF -DSMSC_BUILD_BENCH=OFF >/dev/null
# As many compile jobs as cores: Ninja's default (cores + 2) runs a 2-core machine out of breath.
cmake --build "$BUILD" -j "$(nproc)" --target smscenter sms-gateway-sim

rm -rf "$DEMO"
mkdir -p "$DEMO"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
GW="http://127.0.0.1:$PORT"

"$BUILD/tools/gateway-sim/sms-gateway-sim" --port "$PORT" --state "$DEMO/gateway-state.json" >"$DEMO/gateway.log" 2>&1 &
SIM=$!
WATCH=""
cleanup() {
  [ -n "$WATCH" ] && kill "$WATCH" 2>/dev/null || true
  kill "$SIM" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do grep -q listening "$DEMO/gateway.log" && break; sleep 0.1; done

DB="$DEMO/store.db"
sqlite3 "$DB" < schema/sqlite.sql
now() { date -d "$1" '+%Y-%m-%d %H:%M:%S'; }
sqlite3 "$DB" <<SQL
INSERT INTO cCtrSplr (comMode, SplrName, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode)
VALUES (120, 'Local simulator', '$GW/sms/send', '$GW/sms/inbox', 'demo', 'demo123', 'Vantelo', '1', '【Vantelo】');

INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount) VALUES
 (1,  '13800138001', '您的验证码是 482913，5分钟内有效。', '$(now now)', 0, NULL, 2),
 (2,  '13800138002', '【顺丰】您的快递已到驿站，取件码 8-2-1034', '$(now now)', 0, 0, 2),
 (3,  '13800138003', 'Meeting moved to 3pm; reply Y to confirm', '$(now now)', 0, 181818, 1),
 (4,  '1380013800',  '号码少一位：永远不会发送', '$(now now)', 0, NULL, 2),
 (5,  '13800138005', '过期消息：超过72小时，不再发送', '$(now '-100 hours')', 0, NULL, 2),
 (6,  '13800138006', 'ToCom 5：打包发送开启时两边都不取', '$(now now)', 0, 5, 2),
 (7,  '13900139007', '双十二会员日：全场五折，退订回T', '$(now now)', 0, 400001, 1),
 (8,  '13900139008', '双十二会员日：全场五折，退订回T', '$(now now)', 0, 400001, 1),
 (9,  '13900139009', '双十二会员日：全场五折，退订回T', '$(now now)', 0, 400002, 1),
 (10, '13900139010', 'Flash sale tomorrow only', '$(now now)', 0, 400001, 1),
 (11, '13900139011', '双十二会员日：全场五折，退订回T', '$(now now)', 0, 400001, 1),
 (12, '10000000012', '无法送达的号码，只有一次机会', '$(now now)', 0, NULL, 0),
 (13, '10000000013', '无法送达的号码，重试两次后失败', '$(now now)', 0, NULL, 2);
SQL

cat > "$DEMO/smscenter.ini" <<INI
[Server]
DatabaseConnectionString=sqlite:$DB
SecNum=5
SMSHour=72
SMSNum=80
SMSPack=1
SendPauseMs=500
SendFromHour=0
SendToHour=23
INI
chmod 600 "$DEMO/smscenter.ini"

# Two users answer; the centre fetches their messages at its first inbound cycle, a minute in.
curl -s -o /dev/null --data-urlencode dialect=default --data-urlencode from=13800138001 \
  --data-urlencode content='收到，谢谢！' --data-urlencode port=1 "$GW/admin/inbox"
curl -s -o /dev/null --data-urlencode dialect=default --data-urlencode from=13900139007 \
  --data-urlencode content='TD 退订' --data-urlencode port=1 "$GW/admin/inbox"

echo "Demo store: $DB    gateway simulator: $GW    settings: $DEMO/smscenter.ini"
echo "Watch the tables with: sqlite3 $DB 'select * from SMSHis'   (Ctrl-C stops the centre)"
q() { sqlite3 -cmd '.timeout 3000' "$DB" "$1"; }
(
  while sleep 10; do
    echo "---- $(date '+%H:%M:%S')  waiting in SMS: $(q 'select count(*) from SMS')" \
      " sent: $(q 'select count(*) from SMSHis where Status=2')" \
      " failed: $(q 'select count(*) from SMSHis where Status=-1')" \
      " received: $(q 'select count(*) from SMSRecv')"
  done
) &
WATCH=$!

# With a display the window comes up (in the tray when a tray host runs); without one the centre
# runs headless and logs to the terminal.
"$BUILD/src/smscenter" --config "$DEMO/smscenter.ini"
