#!/usr/bin/env bash
# Journal append-and-commit throughput beside fio's sequential writes of the
# same block sizes, one at a time, with the same sync settings (page cache
# and no fsync; then O_DIRECT), on the same directory, in one run.
# Usage: bench/journal_vs_fio.sh [build-dir] [dir]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
source "$(dirname "$0")/fio_lib.sh"

for mode in buffered direct; do
  flag=""; direct=0
  if [ "$mode" = direct ]; then flag="--direct"; direct=1; fi
  echo "== KOLM journal, $mode"
  "$build/bench/bench_journal" --dir="$dir" $flag --benchmark_format=console 2>/dev/null \
    | grep -E '^BM_'
  echo "== fio, $mode"
  run_fio write 4k "$direct" 128m --fsync=0
  run_fio write 64k "$direct" 128m --fsync=0
done
