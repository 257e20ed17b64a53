#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests: initdb as the postgres user in a temporary folder,
# listening on a free loopback port only.
#
#   pg-test-server.sh start DIR    prints the libpq connection string on standard output
#   pg-test-server.sh restart DIR
#   pg-test-server.sh pause DIR    stops the server and keeps its data and port
#   pg-test-server.sh resume DIR   starts a paused server again
#   pg-test-server.sh stop DIR
#
# The tests run it with fsync off; SMSC_PG_FSYNC=on starts it as a real server runs (benchmarks).
set -euo pipefail

cmd=${1:?usage: pg-test-server.sh start|restart|pause|resume|stop DIR}
dir=${2:?usage: pg-test-server.sh start|restart|pause|resume|stop DIR}

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/initdb" ] || { echo "pg-test-server: PostgreSQL server binaries not found" >&2; exit 1; }

as_postgres() {
  if [ "$(id -un)" = postgres ]; then "$@";
  elif [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@";
  else sudo -u postgres -- "$@"; fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    chown postgres: "$dir" 2>/dev/null || true
    chmod 700 "$dir"
    as_postgres "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    port=$(free_port)
    echo "$port" > "$dir/port"
    chown postgres: "$dir/port" 2>/dev/null || true
    as_postgres "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -c listen_addresses=127.0.0.1 -k $dir -c fsync=${SMSC_PG_FSYNC:-off} -c max_connections=200" start >/dev/null
    echo "host=127.0.0.1 port=$port user=postgres dbname=postgres"
    ;;
  restart|resume)
    port=$(cat "$dir/port")
    [ "$cmd" = resume ] && action=start || action=restart
    as_postgres "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m fast \
      -o "-p $port -c listen_addresses=127.0.0.1 -k $dir -c fsync=${SMSC_PG_FSYNC:-off} -c max_connections=200" $action >/dev/null
    ;;
  pause)
    as_postgres "$bindir/pg_ctl" -D "$dir/data" -w -t 60 -m fast stop >/dev/null
    ;;
  stop)
    [ -d "$dir/data" ] && as_postgres "$bindir/pg_ctl" -D "$dir/data" -w -t 60 -m fast stop >/dev/null || true
    rm -rf "$dir"
    ;;
  *)
    echo "usage: pg-test-server.sh start|restart|pause|resume|stop DIR" >&2; exit 2 ;;
esac
