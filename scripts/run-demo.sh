#!/usr/bin/env bash
# Starts kivo from the build folder in the working folder run/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p run
cd run
exec ../build/kivo
