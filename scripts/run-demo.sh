#!/usr/bin/env bash
# Starts kivo from the build folder in the working folder run/, beside a local
# kivo-server that serves the demonstration configuration.
# On first use run/ gets the demonstration configuration and three demonstration
# audits; [Sync] Host points at the server started here. The server keeps its data in
# run/server/data (SQLite); on first use it gets the demonstration reference data and
# the user "rtolver", whose password is made up for each session and printed below.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
kivo: no display to show the window on ($DISPLAY and $WAYLAND_DISPLAY are empty).
  - On a desktop session, run ./kivo.sh run from a terminal inside it.
  - Over SSH, connect with "ssh -X" (or -Y) so the window opens on your screen.
  - Without any screen, use a virtual one: xvfb-run -a ./kivo.sh run
MSG
  exit 1
fi
for program in kivo kivo-server kivo-cli; do
  [ -x "$build/$program" ] || { echo "kivo: $build/$program is missing; run ./kivo.sh build" >&2; exit 1; }
done

mkdir -p run/server
cd run
server() { "$build/kivo-server" "$@" --data server/data; }
# The server hands out the demonstration configuration the device starts with: its
# server-owned sections, all but [Sync].
if [ ! -f server/imported ]; then
  (cd server && "$build/kivo-cli" demo-config >/dev/null && rm -f kivo2.ini.lock &&
    awk '/^\[/ { skip = ($0 ~ /^\[Sync\]\r?$/) } !skip' kivo2.ini > demo.ini && rm kivo2.ini)
  server config import server/demo.ini >/dev/null
  touch server/imported
fi
umask 077
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" > server/password
umask 022
if server user list | grep -qw rtolver; then
  server user password rtolver --password-file server/password >/dev/null
else
  server user add rtolver --password-file server/password --role auditor >/dev/null
fi

portfile=server/port
"$build/kivo-server" serve --port 0 --data server/data > "$portfile" 2> server/server.log &
serve=$!
trap 'kill "$serve" 2>/dev/null; wait "$serve" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -s "$portfile" ] && break
  kill -0 "$serve" 2>/dev/null || { cat server/server.log >&2; exit 1; }
  sleep 0.1
done
port=$(head -n1 "$portfile")
[ -n "$port" ] || { echo "kivo: kivo-server did not start" >&2; exit 1; }
host="http://localhost:$port"

# [Sync] Host follows the server's port, unless Setup pointed the device elsewhere.
# kivo is not running yet, so nothing else is writing the file.
set_host() { sed -i "s|^Host=.*\r\$|Host=$host\r|" kivo2.ini; }
if [ ! -f kivo2.ini ]; then
  "$build/kivo-cli" demo-config >/dev/null
  set_host
  for pca in 268 272 274; do "$build/kivo-cli" demo-audit --pca "$pca" >/dev/null; done
else
  case "$(sed -n 's/^Host=//p' kivo2.ini | tr -d '\r' | head -n1)" in
    http://localhost:*) set_host ;;
  esac
fi

echo "kivo: working folder $(pwd)"
echo "kivo: local kivo-server at $host (data in $(pwd)/server/data), user rtolver, password $password"
"$build/kivo"
