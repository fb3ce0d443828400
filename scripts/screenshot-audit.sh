#!/usr/bin/env bash
# Takes the README's picture of the audit window with a demonstration audit:
# docs/audit-window.png, drawn by the real window under a private X server (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v xvfb-run >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y xvfb >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j2 --target kivo_gui_tests
mkdir -p docs
out=$PWD/docs/audit-window.png
KIVO_DEMO_SHOT=$out QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
  build/kivo_gui_tests --gtest_also_run_disabled_tests --gtest_filter='AuditWindowDemo.*'
echo "picture: $out"
