#!/usr/bin/env bash
# 9P file serving: KOLM's 9P server (the serving program build/tests/p9_serve
# on a store of its own, with syncWrites on and with it off) beside diod
# exporting a directory of the same file system, in one run. One load client
# of our own (bench_p9_load) drives all three: the X dialect to KOLM and
# 9P2000.L to diod, the same requests but for walk and create. Both get the
# same files first (16 files of 8 MiB). Rows: sequential read and write of
# 4 KiB and 64 KiB (the largest a 64 KiB frame carries) over 1, 4 and 16
# connections in MB/s; walk+getattr, create and unlink per second over 4
# connections (unlink on diod is a TWALK and TREMOVE: it answers TUNLINKAT
# EOPNOTSUPP). Each row prints KOLM (syncWrites on, off), diod, and the
# ratios KOLM/diod. diod syncs no write.
# Usage: bench/p9_vs_diod.sh [build-dir] [seconds per row, default 2]
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
build="${1:-build}"
secs="${2:-2}"
serve="$build/tests/p9_serve"
load="$build/bench/bench_p9_load"
for b in "$serve" "$load"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
command -v diod >/dev/null || { echo "diod is missing: bash scripts/install-deps.sh"; exit 1; }

dir="$(mktemp -d /tmp/kolm-bench-p9-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# A KOLM store served on a port of its own; sets port_NAME and aname_NAME.
start_kolm() {  # name [syncWrites=0]
  local name=$1 opt=${2:-} port
  mkdir -p "$dir/$name"
  port=$(free_port)
  "$serve" "$dir/$name" "$port" $opt >"$dir/$name.out" 2>"$dir/$name.log" &
  pids+=($!)
  for _ in $(seq 1 6000); do
    grep -q "listening on" "$dir/$name.out" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "listening on" "$dir/$name.out" || { echo "p9_serve $name did not start"; tail "$dir/$name.log"; exit 1; }
  printf -v "port_$name" '%s' "$port"
  printf -v "aname_$name" '%s' "$(cat "$dir/$name/p9-serve-root"):default"
}

start_kolm sync
start_kolm nosync syncWrites=0
mkdir -p "$dir/diod"
port_diod=$(free_port)
aname_diod="$dir/diod"
diod -f -n -N -e "$dir/diod" -l "127.0.0.1:$port_diod" >"$dir/diod.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 500); do tcp_listening "$port_diod" && break; sleep 0.01; done
tcp_listening "$port_diod" || { echo "diod did not start"; cat "$dir/diod.log"; exit 1; }

# One run of the load client; prints its number. A write row starts with no
# dirty pages left by the runs before and, where we may, with the page cache
# dropped: a writer that needs new pages while memory is short waits for
# reclaim and write-back, held to the disk's own rate whichever server it is.
run() {  # target mode bs conns
  local t=$1 port aname flags=()
  if [ "$2" = write ]; then
    sync
    { echo 1 > /proc/sys/vm/drop_caches; } 2>/dev/null || true
  fi
  port="port_$t"; aname="aname_$t"
  [ "$t" = diod ] && flags=(--linux)
  "$load" "${flags[@]}" "${!port}" "${!aname}" "$2" "$3" "$4" "$secs" 2>>"$dir/load.log" |
    awk '{ print $3 }'
}
for t in sync nosync diod; do
  run "$t" prep 0 16 >/dev/null
done

printf '%-22s %14s %14s %14s %12s %12s\n' row "KOLM sync" "KOLM nosync" diod "sync/diod" "nosync/diod"
row() {  # label unit mode bs conns
  local s n d
  s=$(run sync "$3" "$4" "$5")
  n=$(run nosync "$3" "$4" "$5")
  d=$(run diod "$3" "$4" "$5")
  printf '%-22s %14s %14s %14s %12s %12s\n' "$1" "$s $2" "$n $2" "$d $2" "$(ratio "$s" "$d")" \
    "$(ratio "$n" "$d")"
}
for mode in read write; do
  for bs in 4096 65536; do
    for conns in 1 4 16; do
      row "$mode $((bs / 1024))K x$conns" MB/s "$mode" "$bs" "$conns"
    done
  done
done
row "walk+getattr x4" ops/s walk 0 4
row "create x4" ops/s create 0 4
row "unlink x4" ops/s unlink 0 4
