#!/usr/bin/env bash
# A layered store against its lower store alone, in one run: 64 KiB TWRITEs
# and TREADs of one file ("r0", --one) through kolmd's proxy, with the same
# load client (bench_p9_load) and the same daemon options (syncWrites on,
# the default: every write is durable when answered). "lower": kolmd on a
# store formatted -isLowerFileSys and nothing above it; "upper": kolmd
# --enableLayeredFs on another such store, with its upper store formatted in
# that process, so that every block of the upper store is file data of the
# lower one. Rows with 1 and 4 connections in MB/s and the ratio upper/lower
# (aim 0.5).
# Usage: bench/layered.sh [build-dir] [seconds per run, default 3] [scratch parent]
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
secs="${2:-3}"
load="$build/bench/bench_p9_load"
for b in "$build/kolmd" "$build/kolmtool" "$load"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
parent=$(scratch_parent "${3:-}" "$build")
dir="$(mktemp -d "$parent/kolm-bench-layered-XXXXXX")"
pids=()
cleanup() {
  stop_all
  rm -rf "$dir"
}
trap cleanup EXIT

# Both daemons get the memory the layered one needs (its block cache is
# twice as large).
opts=(--numBytesReserved 1500000000 --port9pext 0 --port9pint 0)

format() {  # dir options... ; prints the store's UUID
  mkdir -p "$1"
  local d=$1
  shift
  "$build/kolmtool" -d "$d" --log "$d/format.log" -c "format $*" 2>>"$d/format.err" | sed -n 's/^ROOT_MCS_UUID=//p'
}
served() { "$build/kolmtool" -s "$1" -c pwd >/dev/null 2>&1; }
proxy_up() { [ -n "$(logged_port "$1" "PROXY: external 9P server up on tcp port")" ]; }

start() {  # dir uuid extra... ; prints the proxy port
  local d=$1 uuid=$2
  shift 2
  "$build/kolmd" -d "$d" --log stdout --root "$uuid" -s "$d/sock" "${opts[@]}" "$@" \
    >"$d/kolmd.log" 2>&1 &
  pids+=($!)
  WAIT_FOR_LOGS="$d/kolmd.log" wait_for "kolmd's start in $d" proxy_up "$d/kolmd.log"
  WAIT_FOR_LOGS="$d/kolmd.log" wait_for "the server of $uuid" served "$d/sock"
}

lower=$(format "$dir/lower" -isLowerFileSys)
start "$dir/lower" "$lower"
port_lower=$(logged_port "$dir/lower/kolmd.log" "PROXY: external 9P server up on tcp port")

layered=$(format "$dir/layered" -isLowerFileSys)
start "$dir/layered" "$layered" --enableLayeredFs
"$build/kolmtool" -s "$dir/layered/sock" -c "format -lowerFileSysUuid=$layered" >"$dir/upper.out"
grep -q "^ROOT_MCS_UUID=$layered" "$dir/upper.out" || {
  echo "the upper store's format failed:"
  cat "$dir/upper.out"
  exit 1
}
port_upper=$(logged_port "$dir/layered/kolmd.log" "PROXY: external 9P server up on tcp port")

run() {  # port uuid mode conns ; prints MB/s
  local out
  out=$("$load" --one "$1" "$2:default" "$3" 65536 "$4" "$secs" 2>>"$dir/load.log") || {
    echo "bench_p9_load $* failed:" >&2
    grep "p9_load:" "$dir/load.log" | tail -n 5 >&2
    exit 1
  }
  printf '%s\n' "$out" | awk '{ print $3 }'
}
run "$port_lower" "$lower" prep 16 >/dev/null
run "$port_upper" "$layered" prep 16 >/dev/null

echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC'); load:$(uptime | sed 's/.*load average//')"
printf '%-14s %14s %14s %12s\n' row lower upper "upper/lower"
for mode in write read; do
  for n in 1 4; do
    l=$(run "$port_lower" "$lower" "$mode" "$n")
    u=$(run "$port_upper" "$layered" "$mode" "$n")
    printf '%-14s %14s %14s %12s\n' "$mode 64K x$n" "$l MB/s" "$u MB/s" "$(ratio "$u" "$l")"
  done
done
echo "(aim: upper/lower 0.5)"
