# Sourced by the load and crash campaigns: checks the programs, makes the scratch
# folder $work (removed on exit) with a durable PostgreSQL cluster in $work/pg, its
# URL in $url, and an empty SQLite data folder $work/sqlite.
#   campaign_start NAME BUILD_DIR PROGRAM...
campaign_start() {
  local name=$1 program
  build=$(cd "$2" && pwd)
  shift 2
  for program in "$@"; do
    [ -x "$build/$program" ] || { echo "$name: no $build/$program (build it first)" >&2; exit 2; }
  done
  work=$(mktemp -d "/tmp/$name.XXXXXX")
  trap 'campaign_cleanup' EXIT
  # commits on the disk before they are answered, as SQLite does here (synchronous=FULL):
  # an immediate stop must lose nothing that was answered
  KIVO_PG_DURABLE=1 "$here/pg-cluster.sh" start "$work/pg" >/dev/null
  url=$(cat "$work/pg/url")
  mkdir -p "$work/sqlite"
}

campaign_cleanup() {
  "$here/pg-cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
