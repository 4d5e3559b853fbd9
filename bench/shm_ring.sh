#!/usr/bin/env bash
# A virtual machine's shared-memory command ring beside 9P over the proxy's
# TCP port, one kolmd, one run. The machine program of the tests
# (kolm_fake_vm) hands its memory over by crossfd, maps its rings and slots
# through the proxy's "-vm" socket and keeps N slot commands outstanding;
# bench_p9_load drives the same requests over TCP with N connections, one
# request in flight each. Rows: TGETATTR of one fid, and 4 KiB reads of an
# 8 MiB file (TREADX into guest pages on the ring, TREAD over TCP), 1, 16
# and 64 in flight, in ops/s, and ring/TCP (aim 1.5).
# Usage: bench/shm_ring.sh [build-dir] [seconds per run, default 3]
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
secs="${2:-3}"
load="$build/bench/bench_p9_load"
vm="$build/tests/kolm_fake_vm"
for b in "$build/kolmd" "$build/kolmtool" "$load" "$vm"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done

dir="$(mktemp -d /tmp/kolm-bench-shmring-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Port 0: the proxy's port is read back from its log.
up_line="PROXY: external 9P server up on tcp port"
up() { [ -n "$(logged_port "$dir/kolmd.log" "$up_line")" ]; }
KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$dir/store" -s "$dir/sock" \
  --port9pext 0 --port9pint 0 >>"$dir/kolmd.log" 2>&1 &
pids+=($!)
wait_for "kolmd's start" up
port=$(logged_port "$dir/kolmd.log" "$up_line")
aname="$(cat "$dir/store/store-uuid"):default"

# The read files r0..r15 (8 MiB each).
"$load" "$port" "$aname" prep 0 16 1 >/dev/null 2>>"$dir/load.log"

tcp() {  # mode inflight
  local out
  out=$("$load" --one "$port" "$aname" "$1" 4096 "$2" "$secs" 2>>"$dir/load.log") || {
    echo "bench_p9_load $* failed:" >&2
    tail -n 5 "$dir/load.log" >&2
    exit 1
  }
  # Requests per second from "(<n> ops in <s> s)", whatever unit the row prints.
  printf '%s\n' "$out" | sed -n 's/.*(\([0-9]*\) ops in \([0-9.]*\) s).*/\1 \2/p' |
    awk '{ if ($2 > 0) printf "%.0f", $1 / $2 }'
}
ring() {  # verb inflight
  local cmd out
  case $1 in
    getattr) cmd="getattr 2" ;;
    read) cmd="read 2 0 4096 wrap=8388608" ;;
  esac
  out=$(printf 'walk 1 2 r0\nbench %s %s %s\n' "$secs" "$2" "$cmd" |
    "$vm" --socket "$dir/sock" --aname "$aname" --id 7 --mib 64 2>>"$dir/vm.log") || {
    echo "kolm_fake_vm failed:" >&2
    tail -n 5 "$dir/vm.log" >&2
    exit 1
  }
  printf '%s\n' "$out" | awk '$1 == "bench" { print $3 }'
}

echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC'); load:$(uptime | sed 's/.*load average//')"
printf '%-16s %14s %14s %10s\n' row ring tcp ring/tcp
for row in getattr read; do
  for n in 1 16 64; do
    r=$(ring "$row" "$n")
    t=$(tcp "$row" "$n")
    case $r in '' | *[!0-9.]*) echo "ring $row x$n: no figure" >&2; exit 1 ;; esac
    printf '%-16s %14s %14s %10s\n' "$row x$n" "$r ops/s" "$t ops/s" "$(ratio "$r" "$t")"
  done
done
echo "(aim: ring/tcp 1.5)"
