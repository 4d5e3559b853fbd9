#!/usr/bin/env bash
# Journal append-and-commit throughput beside fio's sequential writes of the
# same block sizes, one at a time, with the same sync settings (page cache
# and no fsync; then O_DIRECT), on the same directory, in one run.
# Usage: bench/journal_vs_fio.sh [build-dir] [dir]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
command -v fio >/dev/null || { echo "fio is missing: bash scripts/install-deps.sh"; exit 1; }

run_fio() {
  local bs=$1 direct=$2
  printf 'fio write bs=%-4s direct=%s  ' "$bs" "$direct"
  fio --name=jnl --directory="$dir" --rw=write --bs="$bs" --size=128m --ioengine=psync \
      --iodepth=1 --direct="$direct" --fsync=0 --runtime=5 --time_based --unlink=1 \
    | grep -E '^ +write:' | sed 's/^ *//'
}

for mode in buffered direct; do
  flag=""; direct=0
  if [ "$mode" = direct ]; then flag="--direct"; direct=1; fi
  echo "== KOLM journal, $mode"
  "$build/bench/bench_journal" --dir="$dir" $flag --benchmark_format=console 2>/dev/null \
    | grep -E '^BM_'
  echo "== fio, $mode"
  run_fio 4k "$direct"
  run_fio 64k "$direct"
done
