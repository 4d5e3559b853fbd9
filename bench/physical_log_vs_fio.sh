#!/usr/bin/env bash
# Durable physical-log commits per second with syncing on, for 1, 4, 16 and 64 committing
# fibers, beside fio's fdatasync'd 8 KiB sequential overwrite rate in the same directory, run
# just before and just after each figure, with the ratio to their mean; the replay's MB/s
# beside fio's 1 MiB sequential read rate; first through the page cache, then with O_DIRECT.
# Where perf can trace the block layer it also prints the flush requests the device saw per
# commit for 1 fiber committing one after another.
# Each figure also stands beside what the device itself does with journal records of the size
# KOLM wrote (fio writes of the mean record size, each fdatasync'd, one after another): a commit
# costs a whole record's share of the device's synced bandwidth, which grows with the record.
# Each rate aim is then set beside that ceiling: above 1.0 the aim asks more than the device
# does with one synced record at a time of that size (several records in flight, as at 64
# fibers, can pass it). Last, the device's best synced bandwidth (1 MiB writes + fdatasync)
# against the bandwidth each rate aim needs for the journal alone. Beside each figure too, in the
# same invocation right after it, RocksDB's synced puts of 8 KiB records from as many threads in
# the same directory (its write group shares a WAL sync among concurrent puts, as our group
# commit does). The pair runs PEER_REPS times (default 3: the first with the fio figures, the
# others after them, each fiber count in turn), and the ratio of commits/s to puts/s is the
# median of the pairs' ratios, each pair's two rows run back to back, with the lowest and highest.
# The machine may be shared: figures swing between runs, the ratios less so.
# Usage: [PEER_REPS=3] bench/physical_log_vs_fio.sh [build-dir] [dir]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
reps="${PEER_REPS:-3}"
source "$(dirname "$0")/fio_lib.sh"
tmp="$(mktemp -d "$dir/kolm-plog-bench-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# fio's synced rate swings between runs on a shared disk, so it runs before the first figure and
# after each one; each figure is compared with the mean of the fio runs on either side of it.
fio_sync() {
  fio_json --rw=write --bs="${2:-8k}" --size="${3:-64m}" --direct="$1" --fdatasync=1 \
      --overwrite=1 --runtime=3 \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["write"]["iops"])'
}

# KOLM's durable commits for $1 fibers and, right after them, RocksDB's synced puts, as CSV.
commit_pair() {
  "$build/bench/bench_physical_log" --dir="$dir" $flag --benchmark_format=csv \
      --benchmark_filter="BM_(PLogDurableCommit|RocksDBSyncedPut)/$1/" 2>/dev/null \
    | sed -n '/^name,/,$p'
}

for mode in buffered direct; do
  flag=""; direct=0
  if [ "$mode" = direct ]; then flag="--direct"; direct=1; fi
  fio_sync "$direct" >"$tmp/fio.0"
  : >"$tmp/kolm.csv"
  rm -f "$tmp"/pair.*
  for fibers in 1 4 16 64; do
    commit_pair "$fibers" >"$tmp/one.csv"
    cp "$tmp/one.csv" "$tmp/pair.1.$fibers"
    if [ ! -s "$tmp/kolm.csv" ]; then head -1 "$tmp/one.csv" >"$tmp/kolm.csv"; fi
    tail -n +2 "$tmp/one.csv" >>"$tmp/kolm.csv"
    fio_sync "$direct" >"$tmp/fio.$fibers"
    # A record holds its commits' 8 KiB images and one block of its own (header and footer).
    # The mean is rounded to whole pages, as KOLM's records are: through the page cache a write
    # that ends inside a page shares it with the next one, and O_DIRECT wants whole sectors.
    record_kib=$(sed -n '/^name,/,$p' "$tmp/one.csv" | python3 -c '
import csv, sys
r = next(r for r in csv.DictReader(sys.stdin)
         if r["name"].startswith("BM_PLogDurableCommit/"))
f = float(r["flushesPerCommit"])
print(4 * round((1 / f + 1) * 2) if f > 0 else 16)')
    echo "$record_kib" >"$tmp/record.$fibers"
    fio_sync "$direct" "${record_kib}k" 256m >"$tmp/fiorec.$fibers"
  done
  for rep in $(seq 2 "$reps"); do
    for fibers in 1 4 16 64; do
      commit_pair "$fibers" >"$tmp/pair.$rep.$fibers"
    done
  done
  fio_sync "$direct" 1m 512m >"$tmp/fiobw"
  "$build/bench/bench_physical_log" --dir="$dir" $flag --benchmark_format=csv \
      --benchmark_filter='BM_PLogReplay' 2>/dev/null | sed -n '/^name,/,$p' | tail -n +2 \
    >>"$tmp/kolm.csv"
  read_mbs=$(fio_json --rw=read --bs=1m --size=256m --direct="$direct" \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["read"]["bw_bytes"] / 1e6)')
  python3 - "$mode" "$tmp" "$read_mbs" "$(dirname "$0")" <<'PY'
import csv, glob, statistics, sys
mode, tmp, fio_read = sys.argv[1], sys.argv[2], float(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from peer_pairs import print_pairs
fio = {n: float(open(f"{tmp}/fio.{n}").read()) for n in (0, 1, 4, 16, 64)}
rec = {n: float(open(f"{tmp}/record.{n}").read()) for n in (1, 4, 16, 64)}
fiorec = {n: float(open(f"{tmp}/fiorec.{n}").read()) for n in (1, 4, 16, 64)}
best_mbs = float(open(f"{tmp}/fiobw").read()) * 1.048576
aims = {1: 0.8, 16: 4, 64: 8}
rows = list(csv.DictReader(open(f"{tmp}/kolm.csv")))
print(f"== {mode}: durable commits with syncing on, beside fio write 8 KiB + fdatasync on a "
      f"laid-out file, run before and after each figure")
print(f"{'fibers':>6} {'commits/s':>10} {'fio/s':>13} {'ratio':>6} {'flushes/commit':>15} "
      f"{'syncs/commit':>13} {'record':>7} {'fio records/s':>14} {'ceiling/s':>10} "
      f"{'of ceiling':>10}")
prev = 0
needs = []
past = []
for r in rows:
    if r["name"].startswith("BM_PLogDurableCommit/"):
        fibers = int(r["name"].split("/")[1])
        rate = float(r["items_per_second"])
        before, after = fio[prev], fio[fibers]
        peer = (before + after) / 2
        prev = fibers
        # The device's rate for records of KOLM's size, in commits: records/s times the
        # commits a record holds.
        per_record = rec[fibers] / 8 - 1
        ceiling = fiorec[fibers] * per_record
        print(f"{fibers:>6} {rate:>10.0f} {before:>6.0f}/{after:<6.0f} {rate / peer:>6.2f} "
              f"{float(r['flushesPerCommit']):>15.3f} {float(r['syncsPerCommit']):>13.3f} "
              f"{rec[fibers]:>4.0f}KiB {fiorec[fibers]:>14.0f} {ceiling:>10.0f} "
              f"{rate / ceiling:>10.2f}")
        if fibers in aims:
            mbs = aims[fibers] * peer * rec[fibers] * 1024 / per_record / 1e6
            needs.append(f"{fibers} fibers at {aims[fibers]} x fio: {mbs:.0f} MB/s")
            goal = aims[fibers] * peer
            past.append(f"{fibers} fibers: {goal:.0f}/s against {ceiling:.0f}/s "
                        f"({goal / ceiling:.2f})")
print(f"each rate aim beside its ceiling: {'; '.join(past)}")
print(f"synced journal bandwidth the aims need: {'; '.join(needs)}; the device's best "
      f"(fio 1 MiB writes + fdatasync): {best_mbs:.0f} MB/s")
# KOLM's durable commits beside RocksDB's synced puts of the same record size, each pair run
# back to back: per fiber count the medians of both sides and of the pairs' ratios.
pairs = {}
for path in glob.glob(f"{tmp}/pair.*"):
    fibers = int(path.rsplit(".", 1)[1])
    got = {r["name"].split("/")[0]: r for r in csv.DictReader(open(path))
           if r.get("items_per_second")}
    if "BM_PLogDurableCommit" in got and "BM_RocksDBSyncedPut" in got:
        pairs.setdefault(fibers, []).append((got["BM_PLogDurableCommit"],
                                             got["BM_RocksDBSyncedPut"]))
print_pairs(pairs, "8 KiB", "bench_physical_log")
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
  # Traced over the whole process and divided by every commit it made (its trial runs too).
  perf record -q -e block:block_rq_issue -a -o "$tmp/perf.data" -- \
    "$build/bench/bench_physical_log" --dir="$dir" --benchmark_filter='BM_PLogDurableCommit/1/' \
    --benchmark_format=csv >"$tmp/one.csv" 2>/dev/null
  flushes=$(perf script -i "$tmp/perf.data" 2>/dev/null | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[A-Z]*F[A-Z]*$/) { n++; break } } END { print n + 0 }')
  commits=$(sed -n '/^name,/,$p' "$tmp/one.csv" | python3 -c 'import csv,sys; print(next(csv.DictReader(sys.stdin))["processCommits"])')
  python3 -c "import sys; f, c = float(sys.argv[1]), float(sys.argv[2]); print(f'device flush requests per commit (1 fiber): {f / c:.2f} ({f:.0f} for {c:.0f} commits, the store set-up included)')" "$flushes" "$commits"
else
  echo "perf cannot trace the block layer here: no flush count"
fi
