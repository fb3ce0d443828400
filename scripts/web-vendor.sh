#!/usr/bin/env bash
# Copies the chart library the pages load (/vendor/chart.umd.min.js) from
# node_modules/ (npm ci) into web/vendor/, which kivo-server serves with the pages.
# Quiet; exit 1 with one line when npm ci has not run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=node_modules/chart.js/dist/chart.umd.min.js
if [ ! -f "$src" ]; then
  echo "web-vendor: $src is missing; run npm ci in $(pwd)" >&2
  exit 1
fi
mkdir -p web/vendor
cp -u "$src" web/vendor/chart.umd.min.js
