#!/usr/bin/env bash
# Takes the README's picture of the audit window with a demonstration audit:
# docs/audit-window.png, drawn by the real window under a private X server (Xvfb).
# usage: scripts/screenshot-audit.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/screenshot-window.sh audit "${1:-$PWD/docs/audit-window.png}"
