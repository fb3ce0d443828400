#!/usr/bin/env bash
# Takes a picture of the new audit dialog filled in, for a look at its layout:
# docs/new-audit.png, drawn by the real dialog under a private X server (Xvfb).
# usage: scripts/screenshot-newaudit.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/screenshot-window.sh newaudit "${1:-$PWD/docs/new-audit.png}"
