#!/bin/bash
# The load campaign: kivo-load plays devices syncing at once against one kivo-server
# serve on SQLite, against two serve processes sharing one PostgreSQL (devices split
# between them), and against kivo-appliance as the reference, then prints the figures.
# A kivo-server run fails the campaign on a failed request or an audit lost or stored
# twice; the reference's failures are reported.
#   scripts/load-campaign.sh [--short] [BUILD_DIR]
#     default: 50 devices x 10 audits each; --short: 10 devices x 5 (the test suite's)
#     BUILD_DIR: where kivo-load, kivo-server and kivo-appliance are (default ./build)
set -euo pipefail

devices=50
audits=10
if [ "${1:-}" = --short ]; then
  devices=10
  audits=5
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/campaign-common.sh"
campaign_start kivo-load-campaign "${1:-build}" kivo-load kivo-server kivo-appliance

rows=()
status=0
notes=()
# run REFERENCE? OPTIONS...: a failure of kivo-server fails the campaign; one of the
# reference is its own limit (a listen queue of 5) and is only reported
run() {
  local reference=$1 row
  shift
  if row=$("$build/kivo-load" run --devices "$devices" --audits "$audits" --log "$work/servers.log" "$@"); then
    rows+=("$row")
  else
    rows+=("$row")
    if [ "$reference" = reference ]; then
      notes+=("the reference failed requests: see the lines above")
    else
      status=1
    fi
  fi
}
run server --serve "$build/kivo-server" --data "$work/sqlite" --label "kivo-server, SQLite"
run server --serve "$build/kivo-server" --servers 2 --database "$url" --label "2 x kivo-server, PostgreSQL"
run reference --appliance "$build/kivo-appliance" --label "kivo-appliance (reference)"

echo "$devices devices at once, $audits audits each; every device: login probe, then per audit a push, a pull and a state report"
printf '%s\n' "${rows[@]}"
[ ${#notes[@]} -eq 0 ] || printf 'load-campaign: %s\n' "${notes[@]}" >&2
if [ $status -ne 0 ]; then
  echo "load-campaign: FAILED (servers' log: kept in $work.log)" >&2
  cp "$work/servers.log" "$work.log" 2>/dev/null || true
fi
exit $status
