#!/usr/bin/env bash
# The client module against diodload, both on one kolmd, in one run. kolmd
# (scripts/start-kolmd.sh, ports 0) serves a fresh store whose default volume
# holds "zero" (64 KiB of zeros) and "null", made by kolmtool. diodload
# attaches by the name "ctl", which the proxy takes to the store's default
# volume, and reads "zero" and writes "null" at offset 0 in frames of
# msize - 24 bytes (or sends getattrs with -g); bench_kolm9p_load does the same
# with N threads on one volume of the module. Rows: read+write and getattr at
# N = 1, 4 and 16 threads; each prints both sides' MB/s (read) or getattr/s
# and ours / diodload (aim: at least 1.0 on every row). The two take turns,
# diodload first. Writes to "null" are synced by kolmd for both.
# Usage: bench/kolm9p_vs_diodload.sh [build-dir] [--secs 10] [--dir scratch-parent]
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build=""
parent=""
secs=10
while [ $# -gt 0 ]; do
  case "$1" in
    --secs) secs=$2; shift 2 ;;
    --secs=*) secs=${1#*=}; shift ;;
    --dir) parent=$2; shift 2 ;;
    --dir=*) parent=${1#*=}; shift ;;
    -*) echo "usage: $0 [build-dir] [--secs 10] [--dir scratch-parent]"; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build="$(cd "${build:-${KOLM_BIN:-$root/build}}" && pwd)"
for b in "$build/kolmd" "$build/kolmtool" "$build/bench/bench_kolm9p_load"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
command -v diodload >/dev/null || { echo "diodload is missing: bash scripts/install-deps.sh"; exit 1; }
parent=$(scratch_parent "$parent" "$build") || exit 1

dir="$(mktemp -d "$parent/kolm-bench-k9l-XXXXXX")"
pids=()
ok=0
cleanup() {
  stop_all
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir"
  else
    echo "logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$dir/st"
start_kolmd "$dir/st" "$dir/kolmd.log"

head -c 65536 /dev/zero >"$dir/st/zero.src"
made=$("$build/kolmtool" -s "$dir/st/sock" -c "setvolume $store:default" -c "touch zero" \
  -c "write zero -inputFile=$dir/st/zero.src -q" -c "touch null" -c ls 2>&1)
grep -q "REG zero" <<<"$made" && grep -q "REG null" <<<"$made" ||
  { echo "making zero and null failed: $made"; exit 1; }

# "N ops/s, R rMB/s, W wMB/s" → ops and read MB/s.
field() { sed -n "s|.* \([0-9.][0-9.]*\) $1.*|\1|p" | head -n 1; }

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %14s %14s %10s\n' row kolm9p diodload "ours/diod"
for mode in rw getattr; do
  for n in 1 4 16; do
    if [ "$mode" = rw ]; then flags=(); unit="rMB/s"; else flags=(-g); unit="ops/s"; fi
    d=$(timeout $((secs + 30)) diodload -s "127.0.0.1:$port" -n "$n" -r "$secs" "${flags[@]}" 2>&1 |
      tail -n 1)
    k=$("$build/bench/bench_kolm9p_load" "$port" "$store" "$mode" "$n" "$secs" \
      2>>"$dir/load.log" | tail -n 1)
    dv=$(field "$unit" <<<"$d")
    kv=$(field "$unit" <<<"$k")
    [ -n "$dv" ] && [ -n "$kv" ] || { echo "a load failed: diodload '$d', ours '$k'"; exit 1; }
    printf '%-16s %14s %14s %10s\n' "$mode x$n ($unit)" "$kv" "$dv" "$(ratio "$kv" "$dv")"
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
ok=1
