#!/bin/bash
# A throw-away PostgreSQL cluster for the tests and benchmarks.
#   scripts/pg-cluster.sh start DIR   initdb in a fresh temporary folder, start it on a free
#                                     port of 127.0.0.1 (socket in that folder), write the
#                                     connection URL to DIR/url; without fsync unless
#                                     KIVO_PG_DURABLE=1
#   scripts/pg-cluster.sh stop DIR    stop it and remove the temporary folder and DIR
#   scripts/pg-cluster.sh halt DIR [fast|immediate]   stop the server, keep its data (an outage)
#   scripts/pg-cluster.sh resume DIR  start it again on the same port after halt
# Run as root, the cluster runs as the postgres user (PostgreSQL refuses root).
set -euo pipefail

usage() { echo "usage: $0 start|stop|halt|resume DIR [fast|immediate]" >&2; exit 2; }
[ $# -ge 2 ] && [ $# -le 3 ] || usage
action=$1
state=$2

bindir=$(pg_config --bindir 2>/dev/null || true)
if [ ! -x "$bindir/initdb" ]; then
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
fi
if [ ! -x "$bindir/initdb" ]; then
  echo "pg-cluster: no initdb (install the postgresql package)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop() {
  [ -f "$state/folder" ] || return 0
  local folder
  folder=$(cat "$state/folder")
  if [ -d "$folder/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$folder/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$folder"
  rm -f "$state/folder" "$state/url"
}

case "$action" in
  start)
    mkdir -p "$state"
    stop # a cluster left by an interrupted run
    folder=$(mktemp -d /tmp/kivo-pg.XXXXXX)
    echo "$folder" > "$state/folder"
    if [ "$(id -u)" = 0 ]; then
      chown postgres: "$folder"
    fi
    chmod 700 "$folder"
    as_owner "$bindir/initdb" -D "$folder/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
      >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; stop; exit 1; }
    # Throw-away data: no fsync. Enough connections for parallel test cases.
    cat >> "$folder/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$folder'
max_connections = 200
EOF
    # KIVO_PG_DURABLE=1: commits on the disk before they are answered, as in a real
    # installation, for the campaigns that stop the server with -m immediate
    if [ "${KIVO_PG_DURABLE:-0}" != 1 ]; then
      printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n' >> "$folder/data/postgresql.conf"
    fi
    for attempt in $(seq 1 20); do
      port=$(( 20000 + (RANDOM % 20000) ))
      if as_owner "$bindir/pg_ctl" -D "$folder/data" -l "$folder/server.log" -o "-p $port" -w -t 30 start \
        >/dev/null 2>&1; then
        echo "postgresql://postgres@127.0.0.1:$port/postgres" > "$state/url"
        cat "$state/url"
        exit 0
      fi
    done
    tail -n 20 "$folder/server.log" >&2 || true
    stop
    echo "pg-cluster: could not start PostgreSQL" >&2
    exit 1
    ;;
  stop)
    stop
    rmdir "$state" 2>/dev/null || true
    ;;
  halt)
    folder=$(cat "$state/folder")
    as_owner "$bindir/pg_ctl" -D "$folder/data" -m "${3:-fast}" -w -t 60 stop >/dev/null
    ;;
  resume)
    folder=$(cat "$state/folder")
    port=$(sed -E 's|.*:([0-9]+)/.*|\1|' "$state/url")
    as_owner "$bindir/pg_ctl" -D "$folder/data" -l "$folder/server.log" -o "-p $port" -w -t 60 start >/dev/null
    ;;
  *) usage ;;
esac
