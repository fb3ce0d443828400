#!/usr/bin/env bash
# Makes the README's PNGs of kivo-server's compliance report, devices and reference
# data pages (docs/web-*.png): headless Chromium against a kivo-server of its own with
# demonstration audits. Needs a build (build/ or KIVO_BINARY_DIR) and npm ci.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/web-vendor.sh
KIVO_BINARY_DIR=${KIVO_BINARY_DIR:-$(pwd)/build} node scripts/screenshot-web.mjs docs "$@"
