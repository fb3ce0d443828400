#!/usr/bin/env bash
# run-fuzzer.sh TARGET SEED_DIR SECONDS: fuzzes from a copy of the seeds (the repository's
# corpus stays small); a crash leaves its input in the working folder and fails the run.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus 2>&1 | tail -n 25
