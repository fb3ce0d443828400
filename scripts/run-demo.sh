#!/usr/bin/env bash
# Starts kivo from the build folder in the working folder run/, beside a local
# kivo-appliance that serves the demonstration configuration.
# On first use run/ gets the demonstration configuration and three demonstration
# audits; [Sync] Host points at the simulator started here. The simulator's user is
# "rtolver" with a password made up for this session and printed below.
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
for program in kivo kivo-appliance kivo-cli; do
  [ -x "$build/$program" ] || { echo "kivo: $build/$program is missing; run ./kivo.sh build" >&2; exit 1; }
done

mkdir -p run/appliance
cd run
# The simulator serves the same demonstration configuration the device starts with.
if [ ! -f appliance/demo.ini ]; then
  (cd appliance && "$build/kivo-cli" demo-config >/dev/null && mv kivo2.ini demo.ini && rm -f kivo2.ini.lock)
fi
umask 077
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" > appliance/password
umask 022

portfile=appliance/port
"$build/kivo-appliance" --config appliance/demo.ini --user rtolver --password-file appliance/password \
  --audit-dir appliance/received --state-log appliance/state.log > "$portfile" 2> appliance/appliance.log &
appliance=$!
trap 'kill "$appliance" 2>/dev/null; wait "$appliance" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -s "$portfile" ] && break
  kill -0 "$appliance" 2>/dev/null || { cat appliance/appliance.log >&2; exit 1; }
  sleep 0.1
done
port=$(head -n1 "$portfile")
[ -n "$port" ] || { echo "kivo: kivo-appliance did not start" >&2; exit 1; }
host="http://localhost:$port"

# [Sync] Host follows the simulator's port, unless Setup pointed the device elsewhere.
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
echo "kivo: local appliance at $host, user rtolver, password $password"
"$build/kivo"
