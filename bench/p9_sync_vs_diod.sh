#!/usr/bin/env bash
# Synced 9P writes through kolmd's proxy beside diod, in one run. kolmd runs
# as p9_proxy.sh starts it (kolmd --serveronly on a fresh store, kolmd
# --proxyonly in front of it, syncWrites on as by default) and is reached on
# the proxy's external port in the X dialect; diod (`diod -f -n -N`) exports
# a directory on the same file system and gets 9P2000.L. One load client of
# our own (bench_p9_load --fsync) sends both the same requests: each TWRITE
# followed by a TFSYNC of its fid, waited for. Rows: append (a new file,
# written at its end) and overwrite (random BS-aligned blocks of an 8 MiB
# file written before) of 4 KiB and 64 KiB at 1, 4 and 16 connections (each
# its own file), and create + fsync (TLCREATE, TFSYNC of the new fid, TCLUNK)
# at 1 and 4 connections. Each row runs ROUNDS rounds of SECS seconds per
# server, the two taking turns at going first; it prints the medians of the
# rounds' ops/s, their ratio KOLM/diod, and for each side the device's flush
# requests per acknowledged write (or create): the flush counter of
# /sys/block/<dev>/stat of the disk holding --dir, read before and after each
# of the side's turns ("n/a" where that disk cannot be found).
# --only REGEX runs only the rows whose label matches (e.g. 'append 4K x1').
# Usage: bench/p9_sync_vs_diod.sh [build-dir] [--dir PARENT] [--secs 3] [--rounds 3] [--only REGEX]
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
parent=/tmp
secs=3
rounds=3
only=
while [ $# -gt 0 ]; do
  case $1 in
    --dir) parent=$2; shift 2 ;;
    --secs) secs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -*) echo "usage: $0 [build-dir] [--dir PARENT] [--secs 3] [--rounds 3] [--only REGEX]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build="$(cd "$build" && pwd)"
load="$build/bench/bench_p9_load"
for b in "$build/kolmd" "$build/kolmtool" "$load"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
command -v diod >/dev/null || { echo "diod is missing: bash scripts/install-deps.sh"; exit 1; }

dir="$(mktemp -d "$parent/kolm-bench-p9sync-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# shellcheck disable=SC2034 # read by wait_for
WAIT_FOR_LOGS="$dir/server.log $dir/proxy.log $dir/diod.log"

# The stat file of the disk holding `dir`: a partition's flushes are counted
# on its parent disk, so a partition with no flush counter of its own (or a
# zero one) gives way to the parent's. Empty when none is found.
flush_stat_of() {  # dir
  local src name parent_name stat
  src=$(findmnt -no SOURCE -T "$1" 2>/dev/null | head -n 1 | sed 's/\[.*//') || return 0
  case $src in /dev/*) ;; *) return 0 ;; esac
  name=$(basename "$(readlink -f "$src")")
  stat=/sys/class/block/$name/stat
  [ -r "$stat" ] || return 0
  if [ -e "/sys/class/block/$name/partition" ] &&
    awk 'NF < 16 || $16 == 0 { bad = 1 } END { exit !bad }' "$stat"; then
    parent_name=$(lsblk -no PKNAME "/dev/$name" 2>/dev/null | head -n 1)
    [ -n "$parent_name" ] || parent_name=$(basename "$(dirname "$(readlink -f "/sys/class/block/$name")")")
    [ -r "/sys/block/$parent_name/stat" ] && stat=/sys/block/$parent_name/stat
  fi
  awk 'NF >= 16 { ok = 1 } END { exit !ok }' "$stat" && echo "$stat"
}
flush_stat=$(flush_stat_of "$dir")
flushes() {  # the device's flush requests so far, or empty
  [ -n "$flush_stat" ] && awk '{ print $16 }' "$flush_stat"
}

served() { "$build/kolmtool" -s "$dir/sock" -c pwd >/dev/null 2>&1; }
# Port 0 everywhere: each server binds a port of the system's choosing and
# says which (kolmd in its log, diod through its socket).
KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$dir/store" --serveronly -s "$dir/sock" \
  --port9pint 0 >>"$dir/server.log" 2>&1 &
pids+=($!)
wait_for "the server's start" served
int_up() { [ -n "$(logged_port "$dir/server.log" "GATEWAY: internal 9P server up on port")" ]; }
wait_for "the server's 9P port" int_up
port_int=$(logged_port "$dir/server.log" "GATEWAY: internal 9P server up on port")
aname="$(cat "$dir/store/store-uuid"):default"
"$build/kolmd" -d "$dir/store" --proxyonly -s "$dir/psock" --port9pext 0 \
  --port9pint "$port_int" --log stdout >"$dir/proxy.log" 2>&1 &
pids+=($!)
ext_up() { [ -n "$(logged_port "$dir/proxy.log" "PROXY: external 9P server up on tcp port")" ]; }
wait_for "the proxy's start" ext_up
port_ext=$(logged_port "$dir/proxy.log" "PROXY: external 9P server up on tcp port")

mkdir -p "$dir/diod"
diod -f -n -N -e "$dir/diod" -l 127.0.0.1:0 >"$dir/diod.log" 2>&1 &
pids+=($!)
diod_pid=$!
diod_up() { [ -n "$(listen_port_of "$diod_pid")" ]; }
wait_for "diod's start" diod_up
port_diod=$(listen_port_of "$diod_pid")

# One run of the load client on `side`; prints "ops/s ops".
run() {  # side mode bs conns [flags...]
  local side=$1 mode=$2 bs=$3 conns=$4 port an flags=() out
  shift 4
  flags=("$@")
  if [ "$side" = kolm ]; then
    port=$port_ext an=$aname
  else
    port=$port_diod an="$dir/diod" flags+=(--linux)
  fi
  out=$("$load" "${flags[@]}" "$port" "$an" "$mode" "$bs" "$conns" "$secs" 2>>"$dir/load.log") || {
    echo "bench_p9_load on $side: $mode $bs x$conns failed:" >&2
    grep "p9_load:" "$dir/load.log" | tail -n 5 >&2
    tail -n 20 "$dir/proxy.log" >&2
    exit 1
  }
  printf '%s\n' "$out" | awk '/^p9_load:/ { sub(/\(/, "", $5); print $3, $5 }'
}
# The overwrite rows' files "r0".."r15" on both sides.
run kolm prep 0 16 >/dev/null
run diod prep 0 16 >/dev/null

median() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END {
  m = NR == 0 ? 0 : NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.0f\n", m }'; }
per_op() {  # flushes ops
  if [ -z "$flush_stat" ]; then echo n/a; return; fi
  awk -v f="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", f / n; else print "-" }'
}

echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC'); $secs s x $rounds rounds per side and row"
echo "dir: $dir on $(findmnt -no SOURCE,FSTYPE -T "$dir" | tr -s ' '); flush counter: ${flush_stat:-n/a}"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %12s %12s %10s %13s %13s\n' row "KOLM ops/s" "diod ops/s" KOLM/diod "KOLM fl/op" \
  "diod fl/op"
row() {  # label mode bs conns [flags...]
  local label=$1 mode=$2 bs=$3 conns=$4 r side first second f0 f1 got
  shift 4
  if [ -n "$only" ] && ! [[ $label =~ $only ]]; then return 0; fi
  local -A rates=([kolm]="" [diod]="") ops=([kolm]=0 [diod]=0) fl=([kolm]=0 [diod]=0)
  for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) = 1 ]; then first=kolm second=diod; else first=diod second=kolm; fi
    for side in $first $second; do
      f0=$(flushes || true)
      got=$(run "$side" "$mode" "$bs" "$conns" "$@")
      f1=$(flushes || true)
      rates[$side]+=" ${got% *}"
      ops[$side]=$((ops[$side] + ${got#* }))
      [ -z "$f0" ] || fl[$side]=$((fl[$side] + f1 - f0))
    done
  done
  local k d
  k=$(printf '%s' "${rates[kolm]}" | median)
  d=$(printf '%s' "${rates[diod]}" | median)
  printf '%-22s %12s %12s %10s %13s %13s\n' "$label" "$k" "$d" "$(ratio "$k" "$d")" \
    "$(per_op "${fl[kolm]}" "${ops[kolm]}")" "$(per_op "${fl[diod]}" "${ops[diod]}")"
}
for kind in append overwrite; do
  for bs in 4096 65536; do
    for conns in 1 4 16; do
      if [ "$kind" = append ]; then
        row "append $((bs / 1024))K x$conns" append "$bs" "$conns" --fsync
      else
        row "overwrite $((bs / 1024))K x$conns" overwrite "$bs" "$conns" --fsync --random
      fi
    done
  done
done
for conns in 1 4; do
  row "create+fsync x$conns" create-fsync 0 "$conns"
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
