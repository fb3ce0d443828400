#!/usr/bin/env bash
# Makes docs/mainwindow.png: kivo's main window with the demonstration configuration
# and six demonstration audits, on a private virtual screen (Xvfb, openbox, ImageMagick).
# usage: scripts/screenshot-mainwindow.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/docs/mainwindow.png}
build="$root/build"
for program in kivo kivo-cli; do
  [ -x "$build/$program" ] || { echo "screenshot: $build/$program is missing; run ./kivo.sh build" >&2; exit 1; }
done
if ! command -v Xvfb >/dev/null || ! command -v openbox >/dev/null || ! command -v import >/dev/null; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -qq xvfb openbox imagemagick >/dev/null
fi

work=$(mktemp -d)
for n in $(seq 90 130); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
display=:$n
Xvfb "$display" -screen 0 1100x700x24 >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "${app:-}" "${wm:-}" "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
sleep 1
DISPLAY=$display openbox >/dev/null 2>&1 &
wm=$!
(cd "$work" && "$build/kivo-cli" demo-config >/dev/null \
  && sed -i 's|^Host=.*\r$|Host=http://10.0.0.20\r|' kivo2.ini \
  && for pca in 268 269 272 273 274 275; do "$build/kivo-cli" demo-audit --pca "$pca" >/dev/null; done)
(cd "$work" && exec env DISPLAY="$display" "$build/kivo" >/dev/null 2>&1) &
app=$!
sleep 3
mkdir -p "$(dirname "$out")"
DISPLAY=$display import -window root "$out"
echo "screenshot: $out"
