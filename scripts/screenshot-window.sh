#!/usr/bin/env bash
# Shared by the screenshot scripts: builds kivo-screenshot and runs it under Xvfb.
# usage: scripts/screenshot-window.sh audit|audit-touch|newaudit OUT.png
set -euo pipefail
cd "$(dirname "$0")/.."
picture=${1:?usage: screenshot-window.sh audit|audit-touch|newaudit OUT.png}
out=$(realpath -m "${2:?usage: screenshot-window.sh audit|newaudit OUT.png}")
if ! command -v xvfb-run >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y xvfb >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j2 --target kivo-screenshot
mkdir -p "$(dirname "$out")"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" build/kivo-screenshot "$picture" "$out"
echo "picture: $out"
