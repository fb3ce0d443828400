#!/bin/bash
# The crash campaign: kivo-load crash kills kivo-server serve with SIGKILL at random
# moments while clients push, ROUNDS times on SQLite and ROUNDS times on PostgreSQL;
# after each kill the store must open as it is (SQLite: PRAGMA integrity_check ok),
# every audit answered result=1 must be there whole and nothing half-stored. Then
# kivo-load outage stops PostgreSQL (pg_ctl -m fast, then -m immediate) under load
# and starts it again beneath one serve, which must recover by itself.
#   scripts/crash-campaign.sh [ROUNDS] [BUILD_DIR]   (default 300 rounds per engine;
#   the test suite runs 15)
set -euo pipefail

rounds=${1:-300}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/campaign-common.sh"
campaign_start kivo-crash-campaign "${2:-build}" kivo-load kivo-server

status=0
step() {
  "$build/kivo-load" "$@" --serve "$build/kivo-server" --log "$work/serve.log" || status=1
}
step crash --rounds "$rounds" --data "$work/sqlite"
step crash --rounds "$rounds" --database "$url"
step outage --database "$url" \
  --stop-command "'$here/pg-cluster.sh' halt '$work/pg' fast" --start-command "'$here/pg-cluster.sh' resume '$work/pg'" \
  --stop-command "'$here/pg-cluster.sh' halt '$work/pg' immediate" --start-command "'$here/pg-cluster.sh' resume '$work/pg'"
if [ $status -ne 0 ]; then
  cp "$work/serve.log" "$work.log" 2>/dev/null || true
  echo "crash-campaign: FAILED (serve's log: $work.log)" >&2
fi
exit $status
