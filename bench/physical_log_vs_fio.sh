#!/usr/bin/env bash
# Durable physical-log commits per second with syncing on, for 1, 4, 16 and 64 committing
# fibers, beside fio's fdatasync'd 8 KiB sequential write rate in the same directory and run,
# with the ratio of each; the replay's MB/s beside fio's 1 MiB sequential read rate; first
# through the page cache, then with O_DIRECT. Where perf can trace the block layer it also
# prints the flush requests the device saw per commit for 1 fiber committing one after another.
# The machine may be shared: figures swing between runs, the ratios less so.
# Usage: bench/physical_log_vs_fio.sh [build-dir] [dir]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
source "$(dirname "$0")/fio_lib.sh"
tmp="$(mktemp -d "$dir/kolm-plog-bench-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

for mode in buffered direct; do
  flag=""; direct=0
  if [ "$mode" = direct ]; then flag="--direct"; direct=1; fi
  "$build/bench/bench_physical_log" --dir="$dir" $flag --benchmark_format=csv 2>/dev/null \
    | sed -n '/^name,/,$p' >"$tmp/kolm.csv"
  sync_iops=$(fio_json --rw=write --bs=8k --size=64m --direct="$direct" --fdatasync=1 \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["write"]["iops"])')
  read_mbs=$(fio_json --rw=read --bs=1m --size=256m --direct="$direct" \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["read"]["bw_bytes"] / 1e6)')
  python3 - "$mode" "$sync_iops" "$read_mbs" "$tmp/kolm.csv" <<'PY'
import csv, sys
mode, fio_sync, fio_read, path = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
rows = list(csv.DictReader(open(path)))
print(f"== {mode}: durable commits with syncing on, beside fio write 8 KiB + fdatasync "
      f"({fio_sync:.0f}/s)")
print(f"{'fibers':>6} {'commits/s':>10} {'ratio':>6} {'flushes/commit':>15} {'syncs/commit':>13}")
for r in rows:
    if r["name"].startswith("BM_PLogDurableCommit/"):
        fibers = r["name"].split("/")[1]
        rate = float(r["items_per_second"])
        print(f"{fibers:>6} {rate:>10.0f} {rate / fio_sync:>6.2f} "
              f"{float(r['flushesPerCommit']):>15.3f} {float(r['syncsPerCommit']):>13.3f}")
for r in rows:
    if r["name"].startswith("BM_PLogReplay"):
        mbs = float(r["bytes_per_second"]) / 1e6
        print(f"replay {mbs:.0f} MB/s beside fio 1 MiB sequential reads {fio_read:.0f} MB/s: "
              f"ratio {mbs / fio_read:.2f}")
PY
done

# Flush requests per commit as the block layer saw them (1 fiber, page cache).
if command -v perf >/dev/null && perf record -q -e block:block_rq_issue -a -o "$tmp/probe.data" \
    -- true >/dev/null 2>&1; then
  "$build/bench/bench_physical_log" --dir="$dir" --benchmark_filter='BM_PLogDurableCommit/1/' \
    --benchmark_format=csv >"$tmp/one.csv" 2>/dev/null &
  bench=$!
  sleep 1
  perf record -q -e block:block_rq_issue -a -o "$tmp/perf.data" -- sleep 2 >/dev/null 2>&1
  wait "$bench"
  flushes=$(perf script -i "$tmp/perf.data" 2>/dev/null | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[A-Z]*F[A-Z]*$/) { n++; break } } END { print n + 0 }')
  rate=$(sed -n '/^name,/,$p' "$tmp/one.csv" | python3 -c 'import csv,sys; print(next(csv.DictReader(sys.stdin))["items_per_second"])')
  python3 -c "import sys; f, r = float(sys.argv[1]), float(sys.argv[2]); print(f'device flush requests per commit (1 fiber): {f / (2 * r):.2f} ({f:.0f} in 2 s at {r:.0f} commits/s)')" "$flushes" "$rate"
else
  echo "perf cannot trace the block layer here: no flush count"
fi
