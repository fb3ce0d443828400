#!/usr/bin/env bash
# campaigns.sh [BUILD_DIR]: the long crash-safety, side-by-side and disk-fault
# campaigns. They are the test cases the suite runs briefly, run here at length:
#   KIVO_KILLS                  writer processes killed at random moments (default 5000)
#   KIVO_SIDE_BY_SIDE_SECONDS   length of the four-copy run (default 60)
#   KIVO_KILL_SEED, KIVO_SIDE_BY_SIDE_SEED   repeat a run that failed
# Each case prints a "[ figures  ]" line: kills survived, operations without loss,
# failed writes checked.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j2 --target kivo_tools_tests
export KIVO_KILLS=${KIVO_KILLS:-5000}
export KIVO_SIDE_BY_SIDE_SECONDS=${KIVO_SIDE_BY_SIDE_SECONDS:-60}
export QT_QPA_PLATFORM=offscreen
# The test program itself rather than ctest, whose per-test time limit (300 s) a
# long campaign exceeds.
"$build/kivo_tools_tests" --gtest_filter='CrashCampaign.*:SideBySide.*:Faults/DiskFaults.*'
