#!/usr/bin/env bash
# Screenshots of the window and its dialogs for docs/operator.md: the demo under Xvfb with a tray host
# (trayer), the window brought up from the tray, the test dialog, a gateway outage, the service
# stopped, the data-source dialog from the menu, the window waiting for another centre, then the
# data-source dialog of a first start. Writes docs/*.png.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
./scripts/install-deps.sh
need=()
for p in xvfb trayer xdotool imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -y -o DPkg::Lock::Timeout=600 install --no-install-recommends "${need[@]}"
fi

# The data-source dialog's window once it shows, looked for up to $1 times 0.1 s; empty if never.
data_source_dialog() {
  local found="" w
  for _ in $(seq "$1"); do
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" = 数据连接属性 ] && found=$w
    done
    [ -n "$found" ] && break
    sleep 0.1
  done
  echo "$found"
}

WORK=$(mktemp -d /tmp/smsc-shots.XXXXXX)
export DISPLAY=:${SMSC_SHOT_DISPLAY:-97}
export XDG_RUNTIME_DIR=$WORK XDG_CONFIG_HOME=$WORK/config XDG_STATE_HOME=$WORK/state
Xvfb "$DISPLAY" -screen 0 1024x640x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
DEMO_PID=""
cleanup() {
  [ -n "$DEMO_PID" ] && kill "$DEMO_PID" 2>/dev/null || true
  sleep 0.5
  kill "$TRAY" "$XVFB" 2>/dev/null || true
}
sleep 1
trayer --edge bottom --align right --widthtype request --height 24 --transparent false >"$WORK/trayer.log" 2>&1 &
TRAY=$!
trap cleanup EXIT
sleep 1

SMSC_DEMO_DIR=$WORK/demo ./scripts/demo.sh >"$WORK/demo.log" 2>&1 &
DEMO_PID=$!
for _ in $(seq 120); do
  xdotool search --name 'Vantelo短消息中心' >/dev/null 2>&1 && break
  sleep 0.5
done
sleep 12 # a few dispatch cycles, so that the log and the status bar have something to show

# The window starts in the tray: a double-click on the tray icon brings it up.
TRAYWIN=$(xdotool search --class trayer | tail -n 1)
read -r TX TY TW TH < <(xdotool getwindowgeometry --shell "$TRAYWIN" | \
  awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}')
# Resting on the tray icon shows its tooltip: the hint and the status summary below it.
xdotool mousemove $((TX + TW / 2)) $((TY + TH / 2))
sleep 2.5
import -window root -crop 560x120+464+520 "$ROOT/docs/tray-tooltip.png"
xdotool click --repeat 2 --delay 80 1
sleep 1
WIN=$(xdotool search --onlyvisible --name 'Vantelo短消息中心' | head -n 1)
xdotool windowmove "$WIN" 40 30 windowraise "$WIN"
sleep 1
import -window "$WIN" "$ROOT/docs/main-window.png"

# "测试短信" on the toolbar opens the test dialog; its button sends one message.
xdotool mousemove --window "$WIN" 190 40 click 1
sleep 1
DLG=$(xdotool search --onlyvisible --name '^测试短信$' | head -n 1)
xdotool windowmove "$DLG" 400 200 windowraise "$DLG"
sleep 0.5
# The number field starts empty: the operator types the number of a phone at hand.
xdotool mousemove --window "$DLG" 180 34 click 1
xdotool type --delay 5 13912345678
# "确定" sends the message; the gateway's raw reply comes up in a box.
xdotool mousemove --window "$DLG" 320 268 click 1
sleep 1.5
import -window root "$ROOT/docs/test-reply.png"
xdotool key Return
sleep 0.5
import -window "$DLG" "$ROOT/docs/test-dialog.png"

# A gateway slower than the wait (GatewayTimeoutMs): a row queued meanwhile is of unknown fate. The
# last panel says so in red until the operator checks, from the menu (系统 → 已向网关核对...).
SEND=$(sqlite3 -cmd '.timeout 10000' "$WORK/demo/store.db" "SELECT QQ FROM cCtrSplr WHERE comMode = 120")
ADMIN=${SEND%/sms/send}/admin/latency
curl -s -d ms=6000 "$ADMIN" >/dev/null
sqlite3 -cmd '.timeout 10000' "$WORK/demo/store.db" \
  "INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount) VALUES
   (19, '13800138019', '您的取件码是 5521', datetime('now', 'localtime'), 0, NULL, 2)"
for _ in $(seq 60); do
  [ -s "$WORK/demo/smscenter.to-check" ] && break
  sleep 0.5
done
curl -s -d ms=0 "$ADMIN" >/dev/null
sleep 3
xdotool windowunmap "$DLG"
xdotool windowraise "$WIN"
sleep 0.5
import -window "$WIN" "$ROOT/docs/window-to-check.png"
xdotool mousemove --window "$WIN" 20 10 click 1
sleep 0.7
import -window root -crop 420x150+40+30 "$ROOT/docs/window-to-check-menu.png"
xdotool key Escape
sleep 0.3

# A gateway outage: the simulator gone and a row queued; each request line is followed by the
# row's fate, and the status panel names the outage.
pkill -TERM -f -- "--state $WORK/demo/gateway-state.json" || true
sqlite3 -cmd '.timeout 10000' "$WORK/demo/store.db" \
  "INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount) VALUES
   (20, '13800138020', '网关断开时排队的短信', datetime('now', 'localtime'), 0, NULL, 2)"
xdotool windowunmap "$DLG" # the test dialog, done with
sleep 12
xdotool windowraise "$WIN"
sleep 0.5
import -window "$WIN" "$ROOT/docs/window-outage.png"

# 停止服务: the status panel and the log say it is stopped, and since when.
xdotool mousemove --window "$WIN" 140 40 click 1
sleep 1
import -window "$WIN" "$ROOT/docs/window-stopped.png"

# 系统 → 数据连接...: the data-source dialog on the string in use.
xdotool mousemove --window "$WIN" 20 10 click 1
sleep 0.5
xdotool key --delay 100 Down Return
sleep 1
MENUDLG=$(data_source_dialog 50)
if [ -n "$MENUDLG" ]; then
  xdotool windowmove "$MENUDLG" 300 120 windowraise "$MENUDLG"
  sleep 0.5
  import -window "$MENUDLG" "$ROOT/docs/data-source-from-menu.png"
  xdotool windowfocus --sync "$MENUDLG" key Escape || true
  sleep 0.5
fi

# Waiting: another centre (headless, its own folder) holds the store's sender lock; started
# again, the window waits its turn and names that centre.
mkdir -p "$WORK/other"
cp "$WORK/demo/smscenter.ini" "$WORK/other/smscenter.ini"
XDG_RUNTIME_DIR=$WORK/other "${SMSC_BUILD_DIR:-$ROOT/build-demo}/src/smscenter" --headless \
  --config "$WORK/other/smscenter.ini" >"$WORK/other.log" 2>&1 &
OTHER=$!
sleep 3
xdotool mousemove --window "$WIN" 45 40 click 1
sleep 8
xdotool windowraise "$WIN"
sleep 0.5
import -window "$WIN" "$ROOT/docs/window-waiting.png"
kill "$OTHER" 2>/dev/null || true
wait "$OTHER" 2>/dev/null || true

# Started again outside its sending hours (a window that leaves out the present hour): the status
# says at once that it waits for them, and the first panel and the log name the same hours.
xdotool mousemove --window "$WIN" 140 40 click 1
sleep 1
HOUR=$((10#$(date +%H)))
if [ "$HOUR" -lt 20 ]; then FROM=$((HOUR + 2)); TO=23; else FROM=0; TO=$((HOUR - 2)); fi
sed -i "s/^SendFromHour=.*/SendFromHour=$FROM/; s/^SendToHour=.*/SendToHour=$TO/" "$WORK/demo/smscenter.ini"
xdotool mousemove --window "$WIN" 45 40 click 1
sleep 2
xdotool windowraise "$WIN"
sleep 0.5
import -window "$WIN" "$ROOT/docs/window-outside-hours.png"

# The data-source dialog as a new operator meets it, after "测试连接" on a file that is not a
# database. One copy runs per user: the demo ends first.
pkill -TERM -f -- "--config $WORK/demo/smscenter.ini" || true
kill "$DEMO_PID" 2>/dev/null || true
wait "$DEMO_PID" 2>/dev/null || true
for _ in $(seq 50); do pgrep -f -- "--config $WORK/demo/smscenter.ini" >/dev/null || break; sleep 0.1; done
DEMO_PID=""
printf '[Server]\n' >"$WORK/new.ini"
head -c 8192 /dev/urandom >"$WORK/customers.db"
"${SMSC_BUILD_DIR:-$ROOT/build-demo}/src/smscenter" --config "$WORK/new.ini" >"$WORK/new.log" 2>&1 &
DEMO_PID=$!
SOURCE=$(data_source_dialog 100)
xdotool windowmove "$SOURCE" 300 120 windowraise "$SOURCE" windowfocus --sync "$SOURCE"
xdotool key --delay 50 Down Down Tab
xdotool type --delay 5 "$WORK/customers.db"
xdotool key --delay 50 Tab Tab space # past "浏览..." to "测试连接"
sleep 1
import -window "$SOURCE" "$ROOT/docs/data-source-dialog.png"
echo "screenshots: docs/tray-tooltip.png docs/main-window.png docs/test-reply.png docs/test-dialog.png" \
  "docs/window-outage.png docs/window-stopped.png docs/data-source-from-menu.png docs/window-waiting.png" \
  "docs/window-outside-hours.png docs/window-to-check.png docs/window-to-check-menu.png" \
  "docs/data-source-dialog.png"
