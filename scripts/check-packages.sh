#!/usr/bin/env bash
# scripts/check-packages.sh DIR: checks the Debian packages ./kivo.sh package made in DIR.
# lintian finds no error or warning; each package holds exactly the expected files with
# the expected modes, conffiles and maintainer scripts; the systemd unit verifies; and
# the programs start from a temporary root the packages are extracted into (the
# launcher making its working folder under a temporary HOME, kivo offscreen, kivo-cli,
# kivo-server answering on loopback); and they install, run and purge with dpkg
# (scripts/check-packages-install.sh). Every problem is a "FAIL:" line; exit 1 if any.
set -uo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: scripts/check-packages.sh DIR}
dir=$(cd "$dir" && pwd)
version=$(sed -n 's/^project(kivo VERSION \([0-9.]*\).*/\1/p' "$root_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
failures=0
fail() { echo "check-packages: FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "check-packages: ok: $*"; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for_file PID FILE: until FILE has content, PID has ended, or 20 s have passed.
wait_for_file() {
  for _ in $(seq 200); do
    [ -s "$2" ] && return
    kill -0 "$1" 2>/dev/null || return
    sleep 0.1
  done
}

packages=(kivo)
# The server is packaged once its program is part of the tree (as CMake decides).
compgen -G "$root_dir/tools/kivo-server/*.cpp" >/dev/null && packages+=(kivo-server)

# "mode owner path" of every file and link (not the folders) a package must hold.
expected_kivo="-rwxr-xr-x root/root ./usr/bin/kivo
-rwxr-xr-x root/root ./usr/bin/kivo-cli
-rwxr-xr-x root/root ./usr/lib/kivo/kivo
-rw-r--r-- root/root ./usr/share/applications/kivo.desktop
-rw-r--r-- root/root ./usr/share/doc/kivo/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kivo/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/kivo.svg
-rw-r--r-- root/root ./usr/share/man/man1/kivo-cli.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/kivo.1.gz"
expected_kivo_server="-rw-r----- root/root ./etc/kivo-server/kivo-server.conf
-rw-r--r-- root/root ./lib/systemd/system/kivo-server.service
-rwxr-xr-x root/root ./usr/bin/kivo-server
-rw-r--r-- root/root ./usr/share/doc/kivo-server/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kivo-server/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/kivo-server
-rw-r--r-- root/root ./usr/share/man/man1/kivo-server.1.gz"
# the pages, their scripts and styles, and the chart library, as the source tree has them
while read -r f; do
  expected_kivo_server+=$'\n'"-rw-r--r-- root/root ./usr/share/kivo-server/web/${f#./}"
done < <(cd "$(dirname "$0")/../web" && find . -type f | sort)
# The control members: "mode name".
control_kivo="-rw-r--r-- control
-rw-r--r-- md5sums"
control_kivo_server="-rw-r--r-- conffiles
-rw-r--r-- control
-rw-r--r-- md5sums
-rwxr-xr-x postinst
-rwxr-xr-x postrm
-rwxr-xr-x prerm"
# A library each program links, so a Depends without them means shlibdeps did not run.
depends_kivo="libqt6widgets6 libcurl4"
depends_kivo_server="adduser libsqlite3-0 libpq5 libsodium23"

for pkg in "${packages[@]}"; do
  deb="$dir/${pkg}_${version}_${arch}.deb"
  if [ ! -f "$deb" ]; then
    fail "$deb is missing"
    continue
  fi
  var=${pkg//-/_}
  failures_before=$failures

  out=$(lintian --allow-root --fail-on error,warning "$deb" 2>&1)
  status=$?
  if [ "$status" -ne 0 ]; then
    fail "lintian on $pkg:"$'\n'"$out"
  fi

  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$pkg" ] || fail "$pkg: Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "$pkg: Version is '$(field Version)', the project's is $version"
  for lib in $(eval echo "\$depends_$var"); do
    field Depends | tr ',' '\n' | grep -q "^ *$lib\( \|$\)" || fail "$pkg: Depends lacks $lib: $(field Depends)"
  done

  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
  expected=$(eval echo "\"\$expected_$var\"" | sort)
  if [ "$files" != "$expected" ]; then
    fail "$pkg holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
  fi
  dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print $1, $6}')
  [ -z "$dirs" ] || fail "$pkg has folders not 0755:"$'\n'"$dirs"

  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '$6 != "./" {sub("^./", "", $6); print $1, $6}' | sort)
  expected=$(eval echo "\"\$control_$var\"")
  [ "$control" = "$expected" ] || fail "$pkg's control members differ:"$'\n'"$(diff <(echo "$expected") <(echo "$control"))"
  mkdir -p "$tmp/control/$pkg"
  dpkg-deb -e "$deb" "$tmp/control/$pkg"
  for script in postinst prerm postrm; do
    [ -f "$tmp/control/$pkg/$script" ] || continue
    sh -n "$tmp/control/$pkg/$script" || fail "$pkg's $script is not valid sh"
  done

  dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x $pkg"
  [ "$failures" -ne "$failures_before" ] || ok "$pkg: lintian clean; files, modes, control members and Depends as expected"
done
root=$tmp/root

# kivo-server: the conffile list, the unit, the program.
if [[ " ${packages[*]} " == *" kivo-server "* ]]; then
  conffiles=$(cat "$tmp/control/kivo-server/conffiles" 2>/dev/null)
  [ "$conffiles" = "/etc/kivo-server/kivo-server.conf" ] || fail "kivo-server's conffiles: '$conffiles'"

  # systemd-analyze resolves the unit's dependencies and ExecStart inside the root.
  cp -n /lib/systemd/system/*.target "$root/lib/systemd/system/"
  out=$(systemd-analyze verify --man=no --root="$root" /lib/systemd/system/kivo-server.service 2>&1) \
    && [ -z "$out" ] || fail "systemd-analyze verify kivo-server.service:"$'\n'"$out"
  unit=$root/lib/systemd/system/kivo-server.service
  for line in 'User=kivo-server' 'EnvironmentFile=-/etc/kivo-server/kivo-server.conf' \
    'ExecStart=/usr/bin/kivo-server serve --data /var/lib/kivo-server $KIVO_SERVER_OPTIONS' \
    'ReadWritePaths=/var/lib/kivo-server' 'ProtectSystem=strict' 'NoNewPrivileges=yes' 'PrivateTmp=yes'; do
    grep -qxF "$line" "$unit" || fail "kivo-server.service lacks the line $line"
  done
  for script in postinst prerm postrm; do
    grep -q 'deb-systemd-' "$tmp/control/kivo-server/$script" || fail "kivo-server's $script does not use deb-systemd-helper/invoke"
  done
  grep -q 'adduser --system' "$tmp/control/kivo-server/postinst" || fail "kivo-server's postinst makes no system user"

  server=$root/usr/bin/kivo-server
  out=$("$server" --version 2>&1)
  [ "$out" = "kivo-server $version" ] || fail "kivo-server --version: '$out' (want kivo-server $version)"
  "$server" --help >/dev/null 2>&1 || fail "kivo-server --help exits $?"
  # The command line of the unit, with a temporary data folder and a free port.
  mkdir -p "$tmp/server-data"
  "$server" serve --data "$tmp/server-data" --port 0 > "$tmp/server.out" 2> "$tmp/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  wait_for_file "$server_pid" "$tmp/server.out"
  port=$(head -n1 "$tmp/server.out")
  if [[ "$port" =~ ^[0-9]+$ ]]; then
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/login.htm")
    [ "$code" = 200 ] || fail "the extracted kivo-server answers /login.htm with $code"
    kill -TERM "$server_pid"
    wait "$server_pid" || fail "kivo-server serve exits $? on SIGTERM"
    ok "kivo-server: --version, --help, serve answers and stops on SIGTERM"
  else
    fail "the extracted kivo-server serve printed no port: $(cat "$tmp/server.out" "$tmp/server.err")"
  fi
fi

# kivo-cli from the root.
out=$("$root/usr/bin/kivo-cli" --version 2>&1)
[ "$out" = "kivo-cli $version" ] || fail "kivo-cli --version: '$out' (want kivo-cli $version)"
"$root/usr/bin/kivo-cli" --help >/dev/null 2>&1 || fail "kivo-cli --help exits $?"
(cd "$tmp" && "$root/usr/bin/kivo-cli" --dir "$tmp/cli" demo-config >/dev/null && "$root/usr/bin/kivo-cli" --dir "$tmp/cli" list >/dev/null) \
  || fail "kivo-cli demo-config and list in a fresh folder"

# The launcher's choice of working folder, with a stand-in program that prints where it runs
# and its arguments (the real one follows below).
fake=$tmp/fake
mkdir -p "$fake/bin" "$fake/lib/kivo"
cp "$root/usr/bin/kivo" "$fake/bin/kivo"
printf '#!/bin/sh\necho "$(pwd)" "$@"\n' > "$fake/lib/kivo/kivo"
chmod 0755 "$fake/lib/kivo/kivo"
ln -s "$fake/bin/kivo" "$tmp/kivo-link"
h=$tmp/home
# case: environment | how it is started | what the program must print ("ERR" = exit 1 and a message)
while IFS='|' read -r env command want; do
  out=$(cd "$tmp" && env -u XDG_DATA_HOME -u KIVO_DIR $env $command 2>&1)
  status=$?
  if [ "$want" = ERR ]; then
    [ "$status" -eq 1 ] && [[ "$out" == kivo:* ]] || fail "launcher with '$env' should refuse: status $status, '$out'"
  else
    [ "$status" -eq 0 ] && [ "$out" = "$want" ] || fail "launcher with '$env' $command: status $status, '$out', want '$want'"
  fi
done <<EOF
HOME=$h|$fake/bin/kivo|$h/.local/share/kivo
HOME=$h|$fake/bin/kivo -x --y|$h/.local/share/kivo -x --y
HOME=$h|$tmp/kivo-link|$h/.local/share/kivo
HOME=$h XDG_DATA_HOME=$tmp/xdg|$fake/bin/kivo|$tmp/xdg/kivo
HOME=$h XDG_DATA_HOME=relative|$fake/bin/kivo|$h/.local/share/kivo
HOME=$h KIVO_DIR=$tmp/own|$fake/bin/kivo|$tmp/own
-u HOME|$fake/bin/kivo|ERR
-u HOME KIVO_DIR=$tmp/own2|$fake/bin/kivo|$tmp/own2
EOF
mode=$(stat -c %a "$h/.local/share/kivo" 2>/dev/null)
[ "$mode" = 700 ] || fail "the launcher made the working folder with mode '$mode', want 700"

# The real program through the launcher, offscreen: it starts in the folder the launcher made
# (it writes kivo2.ini there at once) and keeps running until it is stopped.
rm -rf "$h"
(cd "$tmp" && exec env -u XDG_DATA_HOME -u KIVO_DIR HOME="$h" QT_QPA_PLATFORM=offscreen \
  "$root/usr/bin/kivo" > "$tmp/kivo.log" 2>&1) &
kivo_pid=$!
pids+=("$kivo_pid")
wait_for_file "$kivo_pid" "$h/.local/share/kivo/kivo2.ini"
if [ ! -f "$h/.local/share/kivo/kivo2.ini" ]; then
  fail "kivo started through the launcher wrote no $h/.local/share/kivo/kivo2.ini: $(cat "$tmp/kivo.log")"
elif [ -e "$tmp/kivo2.ini" ]; then
  fail "kivo wrote kivo2.ini into the folder it was started from"
else
  sleep 1
  if kill -0 "$kivo_pid" 2>/dev/null; then
    ok "kivo (offscreen, through the launcher) runs in \$HOME/.local/share/kivo"
  else
    wait "$kivo_pid"
    fail "kivo stopped by itself (status $?): $(cat "$tmp/kivo.log")"
  fi
fi

# Installed for real with dpkg, in a throw-away root (skipped where the machine does not allow it).
"$root_dir/scripts/check-packages-install.sh" "$dir"
status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
  echo "check-packages: $failures problem(s) in the packages in $dir" >&2
  exit 1
fi
echo "check-packages: ${packages[*]} $version in $dir: all checks passed"
