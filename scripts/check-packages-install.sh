#!/usr/bin/env bash
# scripts/check-packages-install.sh DIR: installs the packages of DIR with dpkg, runs
# their maintainer scripts, checks what they made, then removes and purges them, all
# inside a throw-away copy of this machine's root (an overlay in a private mount
# namespace), so the machine itself never sees the packages. Needs root and permission
# to mount; without it the check says so and exits 77 (skipped).
set -uo pipefail
dir=$(cd "${1:?usage: scripts/check-packages-install.sh DIR}" && pwd)

if [ "${KIVO_INSIDE_NAMESPACE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --fork true 2>/dev/null; then
    echo "check-packages: skipped: installing with dpkg needs root and a private mount namespace"
    exit 77
  fi
  exec env KIVO_INSIDE_NAMESPACE=1 unshare --mount --fork "$0" "$dir"
fi

tmp=$(mktemp -d)
trap 'umount -R "$tmp/merged" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/upper" "$tmp/work" "$tmp/merged"
mount --make-rprivate /
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/merged"; then
  echo "check-packages: skipped: this machine does not allow an overlay mount"
  exit 77
fi
for fs in dev proc sys; do mount --rbind "/$fs" "$tmp/merged/$fs"; done
# What an earlier installation of kivo-server leaves on this machine (a purge keeps the
# data folder and the service user; a removal the settings too) is hidden from the
# throw-away root, so the check sees a machine that never had the package. Changes to
# the overlay stay in its upper layer: the machine's own files are untouched.
rm -rf "$tmp/merged/var/lib/kivo-server" "$tmp/merged/etc/kivo-server"
for db in passwd shadow group gshadow; do
  [ -f "$tmp/merged/etc/$db" ] && sed -i '/^kivo-server:/d' "$tmp/merged/etc/$db"
done
mount -t tmpfs tmpfs "$tmp/merged/tmp"
mount -t tmpfs tmpfs "$tmp/merged/run"
mkdir -p "$tmp/merged/tmp/packages"
cp "$dir"/*.deb "$tmp/merged/tmp/packages/"

# The checks run from a file, not from standard input: a program that reads its input
# (dpkg, a maintainer script) would otherwise swallow the rest of them unseen.
cat > "$tmp/merged/tmp/check-inside.sh" <<'INSIDE'
set -uo pipefail
failures=0
fail() { echo "check-packages: FAIL: (installed) $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }
mode() { stat -c '%U:%G %a' "$1" 2>&1; }
cd /tmp/packages
# This root is thrown away: no manual page index to rebuild after each step.
rm -f /var/lib/man-db/auto-update
# packages this machine's dpkg still knows (installed, or removed with their settings)
for pkg in kivo-server kivo; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv 'not-installed'; then
    dpkg -P "$pkg" > dpkg.log 2>&1 || fail "dpkg -P the machine's own $pkg: $(cat dpkg.log)"
  fi
done

dpkg -i ./kivo_*.deb > dpkg.log 2>&1 || fail "dpkg -i kivo: $(cat dpkg.log)"
check "kivo-cli is on the path" command -v kivo-cli >/dev/null
check "kivo-cli runs" kivo-cli --version >/dev/null

if ls ./kivo-server_*.deb >/dev/null 2>&1; then
  dpkg -i ./kivo-server_*.deb > dpkg.log 2>&1 || fail "dpkg -i kivo-server: $(cat dpkg.log)"
  IFS=: read -r _ _ uid _ _ home shell <<< "$(getent passwd kivo-server)"
  [ -n "$uid" ] && [ "$uid" -lt 1000 ] && [ "$home" = /var/lib/kivo-server ] && [ "$shell" = /usr/sbin/nologin ] \
    || fail "the kivo-server system user: '$(getent passwd kivo-server)'"
  [ "$(mode /var/lib/kivo-server)" = "kivo-server:kivo-server 750" ] || fail "/var/lib/kivo-server: $(mode /var/lib/kivo-server)"
  conf=/etc/kivo-server/kivo-server.conf
  [ "$(mode $conf)" = "root:kivo-server 640" ] || fail "$conf: $(mode $conf)"
  wants=/etc/systemd/system/multi-user.target.wants/kivo-server.service
  [ "$(readlink "$wants")" = /lib/systemd/system/kivo-server.service ] || fail "the service is not enabled ($wants)"

  # The administration commands as the README gives them: as the service's user, on its
  # data, with the database of its settings.
  as_server() {
    sh -c '. /etc/kivo-server/kivo-server.conf && export KIVO_SERVER_DATABASE &&
      exec runuser -u kivo-server -- kivo-server "$@" --data /var/lib/kivo-server' sh "$@"
  }
  echo 'a-password-for-the-check' | as_server user add alice --role admin --password-file - > user.log 2>&1 \
    || fail "kivo-server user add as user kivo-server: $(cat user.log)"
  as_server user list 2>&1 | grep -q alice || fail "kivo-server user list does not show alice: $(as_server user list 2>&1)"
  # As root, as the README allows too: what it makes in the data folder stays the service's.
  echo 'another-password-for-the-check' | kivo-server user add bob --password-file - --data /var/lib/kivo-server \
    > user.log 2>&1 || fail "kivo-server user add as root: $(cat user.log)"
  kivo-server backup -o /root/kivo-server-check.db --data /var/lib/kivo-server > backup.log 2>&1 \
    || fail "kivo-server backup as root: $(cat backup.log)"
  others=$(find /var/lib/kivo-server ! -user kivo-server)
  [ -z "$others" ] || fail "commands run as root left files the service does not own: $(ls -la $others)"

  # The unit's command line as its user, with the settings file as systemd reads it
  # (a free port instead of 8080, as an administrator would change it).
  # Read as that user: the file's group lets it.
  sed -i 's/^KIVO_SERVER_OPTIONS=.*/KIVO_SERVER_OPTIONS="--port 0"/' $conf
  runuser -u kivo-server -- sh -c "set -a && . $conf && exec kivo-server serve --data /var/lib/kivo-server \$KIVO_SERVER_OPTIONS" \
    > server.out 2> server.err &
  pid=$!
  for _ in $(seq 200); do [ -s server.out ] && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  port=$(head -n1 server.out)
  if [[ "$port" =~ ^[0-9]+$ ]]; then
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/login.htm")
    [ "$code" = 200 ] || fail "the service's command answers /login.htm with $code"
  else
    fail "the service's command as user kivo-server printed no port: $(cat server.out server.err)"
  fi
  kill -TERM $pid 2>/dev/null; wait $pid
  [ -n "$(ls -A /var/lib/kivo-server)" ] || fail "kivo-server stored nothing in /var/lib/kivo-server"

  # Again over itself (the upgrade path): the changed settings and their modes stay.
  dpkg -i ./kivo-server_*.deb > dpkg.log 2>&1 || fail "dpkg -i kivo-server again: $(cat dpkg.log)"
  grep -qx 'KIVO_SERVER_OPTIONS="--port 0"' $conf || fail "reinstalling replaced the changed $conf"
  [ "$(mode $conf)" = "root:kivo-server 640" ] || fail "$conf after reinstalling: $(mode $conf)"

  dpkg -r kivo-server > dpkg.log 2>&1 || fail "dpkg -r kivo-server: $(cat dpkg.log)"
  [ ! -e /usr/bin/kivo-server ] || fail "dpkg -r left /usr/bin/kivo-server"
  [ ! -e "$wants" ] || fail "dpkg -r left the service enabled"
  dpkg -P kivo-server > dpkg.log 2>&1 || fail "dpkg -P kivo-server: $(cat dpkg.log)"
  [ ! -e /etc/kivo-server ] || fail "dpkg -P left /etc/kivo-server"
  [ -n "$(ls -A /var/lib/kivo-server 2>/dev/null)" ] || fail "dpkg -P removed the server's data"
fi

dpkg -P kivo > dpkg.log 2>&1 || fail "dpkg -P kivo: $(cat dpkg.log)"
[ ! -e /usr/bin/kivo ] && [ ! -e /usr/lib/kivo ] || fail "dpkg -P kivo left files behind"
exit $((failures > 0))
INSIDE
chroot "$tmp/merged" /bin/bash /tmp/check-inside.sh < /dev/null
status=$?
[ "$status" -eq 0 ] && echo "check-packages: ok: installed, run, reinstalled, removed and purged with dpkg (in a throw-away root)"
exit "$status"
