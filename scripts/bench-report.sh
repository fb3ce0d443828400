#!/usr/bin/env bash
# Runs every benchmark program of bench/ (optimised build in build/) and measures the
# peak memory of kivo itself with 200 registered demonstration audits in its list.
# Usage: scripts/bench-report.sh [repetitions, default 10]
# KIVO_BENCH_BUILD=DIR uses an optimised build folder that exists already instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
reps=${1:-10}
if [ -n "${KIVO_BENCH_BUILD:-}" ]; then
  build=$(cd "$KIVO_BENCH_BUILD" && pwd)
else
  build="$root/build"
  ./kivo.sh build >/dev/null
fi

echo "== benchmarks (medians of $reps repetitions; load now: $(cut -d' ' -f1-3 /proc/loadavg))"
for source in bench/*.cpp; do
  program="$build/$(basename "$source" .cpp)"
  echo "-- $(basename "$program")"
  QT_QPA_PLATFORM=offscreen "$program" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median|^BM_' | grep -v -E '_(mean|stddev|cv)\b' || true
done

# Peak memory of the program: 200 audits registered, the window shown offscreen for a
# few seconds (start-up builds the list at once), then its high-water mark is read.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  "$build/kivo-cli" demo-config >/dev/null
  # Session names are unique per observer and minute (59 each): when a minute's names
  # are used up, the next observer, then the next minute.
  made=0
  while [ "$made" -lt 200 ]; do
    for observer in 711 709 0; do
      while [ "$made" -lt 200 ] && "$build/kivo-cli" demo-audit --observer "$observer" >/dev/null 2>&1; do
        made=$((made + 1))
      done
    done
    [ "$made" -lt 200 ] && sleep 5
  done
  registered=$("$build/kivo-cli" list | grep -c . || true)
  QT_QPA_PLATFORM=offscreen "$build/kivo" >/dev/null 2>&1 &
  pid=$!
  sleep "${KIVO_SHOW_SECONDS:-6}"
  peak=$(awk '/VmHWM/ {print $2, $3}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  echo "== kivo with $registered lines listed by kivo-cli list: peak memory $peak"
)
