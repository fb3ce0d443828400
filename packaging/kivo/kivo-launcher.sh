#!/bin/sh
# kivo names every file (kivo2.ini, the audits, their backups) relative to the folder
# it runs in, so each user gets a working folder of their own under their home and
# the program runs there. KIVO_DIR chooses another folder.
set -e
if [ -z "${KIVO_DIR:-}" ] && [ -z "${HOME:-}" ]; then
  echo "kivo: HOME is not set, so there is no folder to keep the audits in (set KIVO_DIR)" >&2
  exit 1
fi
case "${XDG_DATA_HOME:-}" in
  /*) data=$XDG_DATA_HOME ;;
  *) data=$HOME/.local/share ;;
esac
dir=${KIVO_DIR:-$data/kivo}
# The audits are the user's alone.
(umask 077 && mkdir -p "$dir")
cd "$dir"
exec "$(dirname "$(readlink -f "$0")")/../lib/kivo/kivo" "$@"
