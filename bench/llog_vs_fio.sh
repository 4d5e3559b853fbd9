#!/usr/bin/env bash
# Committed logical transactions per second with syncing on, for 1, 16 and 256 committing
# fibers, beside fio's fdatasync'd 8 KiB sequential write rate on the same directory in the
# same run, with the ratio of each: group commit must beat the device's per-sync limit, so
# the rate grows with the committers. First through the page cache, then with O_DIRECT.
# The machine may be shared: figures swing between runs, the ratios less so.
# Usage: bench/llog_vs_fio.sh [build-dir] [dir]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
source "$(dirname "$0")/fio_lib.sh"
tmp="$(mktemp -d "$dir/kolm-llog-bench-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

for mode in buffered direct; do
  flag=""; direct=0
  if [ "$mode" = direct ]; then flag="--direct"; direct=1; fi
  "$build/bench/bench_llog" --dir="$dir" $flag --benchmark_format=csv 2>/dev/null \
    | sed -n '/^name,/,$p' >"$tmp/kolm.csv"
  sync_iops=$(fio_json --rw=write --bs=8k --size=64m --direct="$direct" --fdatasync=1 \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["write"]["iops"])')
  python3 - "$mode" "$sync_iops" "$tmp/kolm.csv" <<'PY'
import csv, sys
mode, fio_sync, path = sys.argv[1], float(sys.argv[2]), sys.argv[3]
print(f"== {mode}: committed transactions with syncing on, beside fio write 8 KiB + fdatasync "
      f"({fio_sync:.0f}/s)")
print(f"{'fibers':>6} {'commits/s':>10} {'ratio':>7} {'groups/commit':>14} {'syncs/commit':>13}")
for r in csv.DictReader(open(path)):
    if r["name"].startswith("BM_LLogCommit/"):
        fibers = r["name"].split("/")[1]
        rate = float(r["items_per_second"])
        print(f"{fibers:>6} {rate:>10.0f} {rate / fio_sync:>7.2f} "
              f"{float(r['groupsPerCommit']):>14.3f} {float(r['syncsPerCommit']):>13.3f}")
PY
done
