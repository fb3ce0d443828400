#!/usr/bin/env bash
# run-fuzzer.sh TARGET SEED_DIR SECONDS: fuzzes from a copy of the seeds (the repository's
# corpus stays small). A crash fails the run; its input is kept in the folder the run
# started in (a target may change folders while it runs) and printed as base64, so that
# a failure on another machine can be replayed: base64 -d > input; TARGET input.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
here=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
name=$(basename "$target")
status=0
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$here/$name-" corpus > "$work/log" 2>&1 || status=$?
tail -n 25 "$work/log"
if [ "$status" -ne 0 ]; then
  for input in "$here/$name-"crash-* "$here/$name-"timeout-* "$here/$name-"oom-*; do
    [ -e "$input" ] || continue
    echo "input of $input as base64:"
    base64 -w 76 "$input"
  done
fi
exit "$status"
