#!/bin/bash
# The README's reverse-proxy example, tried: nginx with packaging/nginx/kivo-server.conf
# (its ports and certificate made local) in front of kivo-server --trust-proxy 127.0.0.1,
# both on loopback in a temporary folder. Checks that the pages answer through it, that
# a sign-in over it gets a Secure cookie, and that the server logs the address nginx
# saw, not one the client wrote itself.
#   scripts/proxy-check.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "proxy-check: nginx is not installed (apt-get install nginx-light)" >&2; exit 1; }
work=$(mktemp -d)
serve=
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "$serve" ] && kill "$serve" 2>/dev/null && wait "$serve" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "proxy-check: $*" >&2; echo "--- kivo-server's log:" >&2; cat "$work/server.log" >&2 || true; exit 1; }

server() { "$build/kivo-server" "$@" --data "$work/data"; }
printf 'proxy-check-password\n' > "$work/password"
chmod 600 "$work/password"
server user add vera --password-file "$work/password" --role viewer >/dev/null
server serve --port 0 --trust-proxy 127.0.0.1 > "$work/port" 2> "$work/server.log" &
serve=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
[ -n "$port" ] || fail "kivo-server did not start"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/key.pem" \
  -out "$work/cert.pem" 2>/dev/null
proxyport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|listen 443 ssl;|listen 127.0.0.1:$proxyport ssl;|" \
    -e "s|/etc/ssl/certs/kivo.example.org.pem|$work/cert.pem|" \
    -e "s|/etc/ssl/private/kivo.example.org.key|$work/key.pem|" \
    -e "s|http://127.0.0.1:8080|http://127.0.0.1:$port|" \
    "$here/packaging/nginx/kivo-server.conf" > "$work/site.conf"
grep -q "$port" "$work/site.conf" || fail "the example's upstream was not found to point at the test server"
{
  [ "$(id -u)" = 0 ] && echo "user root;"
  echo "pid $work/nginx.pid; error_log $work/nginx-error.log; worker_processes 1;"
  echo "events { worker_connections 64; }"
  echo "http { access_log off; client_body_temp_path $work/body; proxy_temp_path $work/proxy;"
  echo "  fastcgi_temp_path $work/fcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;"
  echo "  include $work/site.conf; }"
} > "$work/nginx.conf"
"$nginx" -p "$work" -c "$work/nginx.conf" 2> "$work/nginx-start.log" || fail "nginx did not start: $(cat "$work/nginx-start.log")"
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done

base="https://127.0.0.1:$proxyport"
[ "$(curl -sk -o /dev/null -w '%{http_code}' "$base/login.htm")" = 200 ] || fail "/login.htm does not answer through nginx"
headers=$(curl -sk -D - -o /dev/null -H 'Content-Type: application/json' -H 'X-Forwarded-For: 10.66.66.66' \
  --data '{"name":"vera","password":"proxy-check-password"}' "$base/api/session")
grep -qi '^set-cookie: kivo_session=.*; Secure' <<< "$headers" || fail "the session cookie over the proxy's HTTPS is not Secure: $headers"
grep -q 'vera signed in from 127.0.0.1' "$work/server.log" || fail "the server did not log the address nginx saw"
! grep -q '10.66.66.66' "$work/server.log" || fail "the server believed an address the client wrote itself"
# the server's own limit decides, not the proxy's
status=$(head -c 2000000 /dev/zero | tr '\0' x | curl -sk -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @- "$base/api/session")
[ "$status" = 413 ] || fail "a 2 MB JSON body through nginx got $status, not kivo-server's 413"
echo "proxy-check: nginx in front of kivo-server, the README's example: pages, Secure cookie, client address and body limits as promised"
