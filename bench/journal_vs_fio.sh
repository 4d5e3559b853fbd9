#!/usr/bin/env bash
# Journal append-and-commit throughput, each commit synced, beside fio's sequential writes of
# the same sizes with one fdatasync per write, on the same directory, in one run (page cache,
# then O_DIRECT), and the ratio of each; fio overwrites a laid-out file, as the benchmark
# overwrites a journal area written once. The machine may be shared: figures swing.
# Usage: bench/journal_vs_fio.sh [build-dir] [dir]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
source "$(dirname "$0")/fio_lib.sh"
tmp="$(mktemp -d "$dir/kolm-journal-bench-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

for mode in buffered direct; do
  flag=""; direct=0
  if [ "$mode" = direct ]; then flag="--direct"; direct=1; fi
  "$build/bench/bench_journal" --dir="$dir" $flag --benchmark_format=csv 2>/dev/null \
    | sed -n '/^name,/,$p' >"$tmp/kolm.csv"
  for bs in 4096 65536; do
    fio_json --rw=write --bs="$bs" --size=128m --direct="$direct" --fdatasync=1 --overwrite=1 \
      | python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["write"]["iops"])' \
      >"$tmp/fio.$bs"
  done
  python3 - "$mode" "$tmp" <<'PY'
import csv, sys
mode, tmp = sys.argv[1], sys.argv[2]
print(f"== {mode}: synced commits beside fio write + fdatasync of the same size")
print(f"{'bytes':>6} {'commits/s':>10} {'fio/s':>8} {'ratio':>6}")
for r in csv.DictReader(open(f"{tmp}/kolm.csv")):
    size = r["name"].split("/")[1]
    rate = float(r["items_per_second"])
    fio = float(open(f"{tmp}/fio.{size}").read())
    print(f"{size:>6} {rate:>10.0f} {fio:>8.0f} {rate / fio:>6.2f}")
PY
done
