#!/usr/bin/env bash
# Starts kolmd on a store directory in the foreground:
#   scripts/start-kolmd.sh DIR [kolmd arguments]
# On the first run (no "store-uuid" file in DIR) it formats a plain-file store
# there with kolmtool, which lists it in DIR/datastore.cfg, and records its
# UUID; every run then starts the daemon, whose controller starts the server
# of each store listed there (the server replays its logs). A DIR/kolm.settings
# line "storeDir=PATH" puts the stores' object and lock files in PATH (taken
# from DIR when relative); datastore.cfg and the logs stay in DIR. Prints the store
# UUID, the proxy's 9P endpoint with two client commands for it, and how to
# reach the text control socket before kolmd takes over.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [kolmd arguments]" >&2
  exit 2
fi
dir=$1
shift
root="$(cd "$(dirname "$0")/.." && pwd)"
bin=${KOLM_BIN:-$root/build}
mkdir -p "$dir"
uuidfile="$dir/store-uuid"

if [ ! -s "$uuidfile" ]; then
  out=$("$bin/kolmtool" -d "$dir" --log "$dir/format.log" -c "format") || {
    echo "start-kolmd: format failed:" >&2
    echo "$out" >&2
    exit 1
  }
  uuid=$(printf '%s\n' "$out" | sed -n 's/^ROOT_MCS_UUID=//p' | head -n 1)
  if [ -z "$uuid" ]; then
    echo "start-kolmd: the format printed no ROOT_MCS_UUID line" >&2
    exit 1
  fi
  printf '%s\n' "$uuid" > "$uuidfile.tmp"
  mv "$uuidfile.tmp" "$uuidfile"
fi
uuid=$(cat "$uuidfile")

# The endpoints kolmd will use: --port9pext and -s/--socket when given.
port=1565
sock="/tmp/kolmd-socket-$(id -un)"
prev=""
for a in "$@"; do
  case "$prev" in
    --port9pext) port=$a ;;
    -s|--socket) sock=$a ;;
  esac
  case "$a" in
    --port9pext=*) port=${a#*=} ;;
    --socket=*) sock=${a#*=} ;;
  esac
  prev=$a
done

echo "store:   $uuid"
if [ "$port" = 0 ]; then
  # A free port: the daemon logs it.
  echo "9P:      a free port, named in the daemon's log (\"external 9P server up on tcp port\")"
  port=PORT
fi
echo "9P:      127.0.0.1:$port (attach name \"$uuid:default\")"
echo "list:    diodls -s 127.0.0.1:$port -a $uuid:default"
echo "read:    diodcat -s 127.0.0.1:$port -a $uuid:default f1"
echo "control: $bin/kolmtool -t     (or -s $sock)"
exec "$bin/kolmd" -d "$dir" --log stdout "$@"
