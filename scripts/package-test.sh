#!/usr/bin/env bash
# The package as a user gets it: installs the .deb with apt-get, checks what it holds, runs the
# installed smscenter --headless against a SQLite store made from the installed schema and the
# installed sms-gateway-sim until a message is sent, checks the systemd unit, starts the installed
# desktop program as an ordinary user under Xvfb and fills in its data-source dialog, then removes
# the package and checks that only the settings under /etc are left. Needs root.
# Argument: the .deb (default: scripts/package.sh builds one).
set -euo pipefail
cd "$(dirname "$0")/.."
DEB=${1:-$(./scripts/package.sh)}
DEB=$(readlink -f "$DEB")
WORK=$(mktemp -d /tmp/smsc-package.XXXXXX)
SIM=""
CENTRE=""
XVFB=""
INI=/etc/smscenter/smscenter.ini
MADE_INI=""
cleanup() {
  [ -n "$MADE_INI" ] && rm -f "$INI"
  [ -n "$CENTRE" ] && kill "$CENTRE" 2>/dev/null || true
  [ -n "$SIM" ] && kill "$SIM" 2>/dev/null || true
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "package-test: $*" >&2; exit 1; }

echo "package-test: installing $DEB"
DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends "$DEB" >/dev/null

# What the package holds.
FILES=$(dpkg -L smscenter)
for f in /usr/bin/smscenter /usr/bin/sms-gateway-sim /usr/share/smscenter/schema/sqlite.sql \
  /usr/share/smscenter/schema/postgresql.sql /usr/share/smscenter/schema/sqlserver.sql \
  /usr/share/smscenter/smscenter.ini.example /usr/share/applications/smscenter.desktop \
  /usr/share/icons/hicolor/48x48/apps/smscenter.png /usr/share/icons/hicolor/256x256/apps/smscenter.png \
  /usr/share/man/man1/smscenter.1.gz /usr/share/man/man1/sms-gateway-sim.1.gz \
  /usr/share/doc/smscenter/copyright /usr/share/doc/smscenter/changelog.gz \
  /usr/lib/systemd/system/smscenter.service; do
  grep -qx "$f" <<<"$FILES" || fail "the package does not hold $f"
done
[ "$(stat -c %U:%a /etc/smscenter)" = smscenter:700 ] || fail "/etc/smscenter is not the service's own"
getent passwd smscenter >/dev/null || fail "no smscenter user"
VERSION=$(smscenter --version)
[[ "$VERSION" =~ ^smscenter\ [0-9]+\.[0-9]+ ]] || fail "smscenter --version printed '$VERSION'"
echo "package-test: $VERSION installed"

# The package as Debian would take it: no error and no warning from lintian.
lintian --fail-on error,warning "$DEB" >"$WORK/lintian.log" 2>&1 ||
  { cat "$WORK/lintian.log" >&2; fail "lintian finds fault with the package"; }
echo "package-test: lintian is content"

UNIT=/usr/lib/systemd/system/smscenter.service
systemd-analyze verify "$UNIT" 2>"$WORK/verify.log" ||
  { cat "$WORK/verify.log" >&2; fail "systemd-analyze verify failed"; }
! grep -i "smscenter.service" "$WORK/verify.log" || fail "systemd-analyze complains about the unit"
# The unit's exposure stays at 3.0 or below (the threshold counts tenths).
systemd-analyze security --offline=yes --threshold=30 "$UNIT" >"$WORK/security.log" 2>&1 ||
  { cat "$WORK/security.log" >&2; fail "the unit's exposure rose above 3.0"; }
echo "package-test: unit $(grep -o 'Overall exposure level.*' "$WORK/security.log")"

# One message through the installed programs.
sms-gateway-sim --port 0 >"$WORK/sim.log" 2>&1 &
SIM=$!
for _ in $(seq 50); do grep -q listening "$WORK/sim.log" && break; sleep 0.1; done
PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/sim.log" | head -n 1)
[ -n "$PORT" ] || fail "the simulator did not start: $(cat "$WORK/sim.log")"
GW="http://127.0.0.1:$PORT"
DB="$WORK/store.db"
sqlite3 "$DB" </usr/share/smscenter/schema/sqlite.sql
sqlite3 "$DB" <<SQL
INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode)
VALUES (120, '$GW/sms/send', '$GW/sms/inbox', 'demo', 'demo123', 'Vantelo', '1', '【Vantelo】');
INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount)
VALUES (1, '13800138001', 'package test', '$(date '+%Y-%m-%d %H:%M:%S')', 0, NULL, 2);
SQL
# As the unit runs it: the service user, the settings in /etc/smscenter, the state and runtime
# folders systemd would give it, and what of its restrictions can be applied without systemd: no
# capabilities, no new privileges, its own mount, host name and IPC namespaces, and its system-call
# filter, address families and write-xor-execute memory as a seccomp filter of the same sets.
cp scripts/seccomp-run.py "$WORK/"
chown -R smscenter:smscenter "$WORK"
[ -e "$INI" ] && fail "$INI exists already; this test does not overwrite it"
{
  grep -v '^\(DatabaseConnectionString\|SecNum\|SendPauseMs\|SendFromHour\|SendToHour\|StatusPort\)=' \
    /usr/share/smscenter/smscenter.ini.example
  printf 'DatabaseConnectionString=sqlite:%s\nSecNum=1\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\nStatusPort=0\n' "$DB"
} | install -m 600 -o smscenter -g smscenter /dev/stdin "$INI"
MADE_INI=1
install -d -m 700 -o smscenter -g smscenter "$WORK/state" "$WORK/run"
unshare --mount --uts --ipc --propagation private \
  setpriv --reuid=smscenter --regid=smscenter --clear-groups --reset-env \
  --inh-caps=-all --bounding-set=-all --no-new-privs \
  /usr/bin/python3 "$WORK/seccomp-run.py" "$UNIT" -- \
  env STATE_DIRECTORY="$WORK/state" RUNTIME_DIRECTORY="$WORK/run" \
  smscenter --headless --config "$INI" >"$WORK/centre.log" 2>&1 &
CENTRE=$!
sent=""
for _ in $(seq 100); do
  sent=$(sqlite3 -cmd ".timeout 10000" "$DB" "SELECT Status FROM SMSHis WHERE SysNo = 1")
  [ "$sent" = 2 ] && break
  sleep 0.1
done
kill -TERM "$CENTRE"
wait "$CENTRE" || true
CENTRE=""
rm -f "$INI"
[ "$sent" = 2 ] || { cat "$WORK/centre.log" >&2; fail "the installed centre sent nothing"; }
grep -q "13800138001(.*)提交成功1：package test" "$WORK/centre.log" || fail "no submission line in the log"
[ -e "$WORK/state/smscenter.journal" ] || fail "no booking journal in the state folder"
# The list of what to check with the gateway, made by the service as it started, read as the
# operator reads it: the service's, in its state folder.
CHECK=$(setpriv --reuid=smscenter --regid=smscenter --clear-groups \
  env STATE_DIRECTORY="$WORK/state" smscenter --to-check --config "$INI" 2>&1) ||
  fail "smscenter --to-check did not read the service's list: $CHECK"
grep -q "没有待向网关核对的短信（$WORK/state/smscenter.to-check）" <<<"$CHECK" ||
  fail "smscenter --to-check said: $CHECK"
[ -e "$WORK/run/smscenter.lock" ] || fail "no lock in the runtime folder"
echo "package-test: the installed centre, run as the unit runs it (no capabilities, its system-call filter), sent a message through the installed simulator"

# The installed desktop program as an ordinary user with a display and no --config: the settings
# go to ~/.config/smscenter/smscenter.ini (the program's folder is not the user's to write), the
# data-source dialog asked for the store is filled in with the keyboard, its string lands in that
# file and the service starts and sends. The file holds the window's settings beforehand, so that
# the sending window covers the whole day.
DESK_HOME="$WORK/home"
chmod 755 "$WORK" # the ordinary user reaches the home folder inside it
install -d -o nobody -g nogroup -m 700 "$DESK_HOME" "$DESK_HOME/run" "$DESK_HOME/.config" \
  "$DESK_HOME/.config/smscenter"
DESK_DB="$DESK_HOME/store.db"
sqlite3 "$DESK_DB" </usr/share/smscenter/schema/sqlite.sql
sqlite3 "$DESK_DB" <<SQL
INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode)
VALUES (120, '$GW/sms/send', '$GW/sms/inbox', 'demo', 'demo123', 'Vantelo', '1', '【Vantelo】');
INSERT INTO SMS (CellNumber, SMSContent, ToCom, RetryCount) VALUES ('13800138002', 'desktop test', NULL, 2);
SQL
chown nobody:nogroup "$DESK_DB"
DESK_INI="$DESK_HOME/.config/smscenter/smscenter.ini"
printf '[Server]\nSecNum=1\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\n' |
  install -m 600 -o nobody -g nogroup /dev/stdin "$DESK_INI"
# Xvfb picks a free display itself and writes its number once it accepts connections: a fixed
# number may be held by another server on a shared machine, and a slow start must not be mistaken
# for a display that cannot be opened.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
for _ in $(seq 300); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
export DISPLAY=":$(tr -d '\n' <"$WORK/display")"
xdotool getdisplaygeometry >/dev/null || fail "Xvfb on $DISPLAY does not answer: $(cat "$WORK/xvfb.log")"
setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
  env HOME="$DESK_HOME" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$DESK_HOME/run" \
  smscenter >"$WORK/desktop.log" 2>&1 &
CENTRE=$!
# xdotool's name search does not match Chinese titles: every window's name is compared instead.
DIALOG=""
for _ in $(seq 150); do
  for w in $(xdotool search --name . 2>/dev/null); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = 数据连接属性 ] && DIALOG=$w
  done
  [ -n "$DIALOG" ] && break
  sleep 0.1
done
[ -n "$DIALOG" ] || { cat "$WORK/desktop.log" "$WORK/xvfb.log" >&2; fail "the installed desktop program showed no data-source dialog"; }
sleep 0.5
xdotool windowfocus --sync "$DIALOG"
xdotool key --delay 50 Down Down Tab # the engine box to SQLite, then the file field
xdotool type --delay 10 "$DESK_DB"
xdotool key Return
sent=""
for _ in $(seq 150); do
  sent=$(sqlite3 -cmd ".timeout 10000" "$DESK_DB" "SELECT Status FROM SMSHis" 2>/dev/null || true)
  [ "$sent" = 2 ] && break
  sleep 0.1
done
kill -TERM "$CENTRE" 2>/dev/null || true
wait "$CENTRE" || true
CENTRE=""
kill "$XVFB" 2>/dev/null || true
grep -qx "DatabaseConnectionString=sqlite:$DESK_DB" <(tr -d '\r' <"$DESK_INI") ||
  fail "the dialog's string is not in $DESK_INI: $(cat "$DESK_INI")"
[ "$(stat -c %a "$DESK_INI")" = 600 ] || fail "$DESK_INI is not owner-only"
[ "$sent" = 2 ] || { cat "$WORK/desktop.log" >&2; fail "the installed desktop program sent nothing"; }
[ -e "$DESK_HOME/.config/smscenter/smscenter.journal" ] || fail "no booking journal beside the settings"
echo "package-test: the installed desktop program, run by an ordinary user, kept its settings in ~/.config/smscenter and sent a message"

# Removal leaves the settings folder and nothing else.
DEBIAN_FRONTEND=noninteractive apt-get remove -y -o DPkg::Lock::Timeout=600 smscenter >/dev/null
for f in $FILES; do
  [ -d "$f" ] && continue
  [ ! -e "$f" ] || fail "$f is still there after removal"
done
[ -d /etc/smscenter ] || fail "the settings folder went with the package"
echo "package-test: removed; /etc/smscenter kept"
