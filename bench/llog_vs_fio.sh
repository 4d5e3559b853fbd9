#!/usr/bin/env bash
# Committed logical transactions per second with syncing on, for 1, 4, 16, 64 and 256
# committing fibers, beside fio's fdatasync'd 8 KiB sequential write rate on the same directory
# in the same run, with the ratio of each: group commit must beat the device's per-sync limit,
# so the rate grows with the committers. Beside each figure for 1 to 64 fibers, in the same
# invocation right after it, RocksDB's synced puts from as many threads of records as large as
# a transaction's logged entries (its write group shares a WAL sync among concurrent puts).
# Every fiber count runs PEER_REPS times (default 3, each fiber count in turn): the figures are
# medians, and the ratio of commits/s to puts/s is the median of the pairs' ratios (each pair's
# two rows run back to back), with the lowest and highest. First through the page cache, then
# with O_DIRECT (RocksDB runs the same in both).
# The machine may be shared: figures swing between runs, the ratios less so.
# Usage: [PEER_REPS=3] bench/llog_vs_fio.sh [build-dir] [dir]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
reps="${PEER_REPS:-3}"
source "$(dirname "$0")/fio_lib.sh"
tmp="$(mktemp -d "$dir/kolm-llog-bench-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

for mode in buffered direct; do
  flag=""; direct=0
  if [ "$mode" = direct ]; then flag="--direct"; direct=1; fi
  rm -f "$tmp"/pair.*
  # One invocation per fiber count, so that each figure and its RocksDB peer run back to back.
  for rep in $(seq 1 "$reps"); do
    for fibers in 1 4 16 64 256; do
      "$build/bench/bench_llog" --dir="$dir" $flag --benchmark_format=csv \
          --benchmark_filter="BM_(LLogCommit|RocksDBSyncedPut)/$fibers/" 2>/dev/null \
        | sed -n '/^name,/,$p' >"$tmp/pair.$rep.$fibers"
    done
  done
  sync_iops=$(fio_json --rw=write --bs=8k --size=64m --direct="$direct" --fdatasync=1 \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["write"]["iops"])')
  python3 - "$mode" "$sync_iops" "$tmp" "$(dirname "$0")" <<'PY'
import csv, glob, statistics, sys
mode, fio_sync, tmp = sys.argv[1], float(sys.argv[2]), sys.argv[3]
sys.path.insert(0, sys.argv[4])
from peer_pairs import print_pairs
med = statistics.median
kolm = {}
pairs = {}
for path in glob.glob(f"{tmp}/pair.*"):
    fibers = int(path.rsplit(".", 1)[1])
    got = {r["name"].split("/")[0]: r for r in csv.DictReader(open(path))
           if r.get("items_per_second")}
    if "BM_LLogCommit" in got:
        kolm.setdefault(fibers, []).append(got["BM_LLogCommit"])
        if "BM_RocksDBSyncedPut" in got:
            pairs.setdefault(fibers, []).append((got["BM_LLogCommit"], got["BM_RocksDBSyncedPut"]))
print(f"== {mode}: committed transactions with syncing on, beside fio write 8 KiB + fdatasync "
      f"({fio_sync:.0f}/s); medians of {max(len(v) for v in kolm.values())} runs")
print(f"{'fibers':>6} {'commits/s':>10} {'ratio':>7} {'groups/commit':>14} {'syncs/commit':>13}")
for fibers in sorted(kolm):
    rs = kolm[fibers]
    rate = med(float(r["items_per_second"]) for r in rs)
    print(f"{fibers:>6} {rate:>10.0f} {rate / fio_sync:>7.2f} "
          f"{med(float(r['groupsPerCommit']) for r in rs):>14.3f} "
          f"{med(float(r['syncsPerCommit']) for r in rs):>13.3f}")
print_pairs(pairs, "256-byte", "bench_llog")
PY
done
