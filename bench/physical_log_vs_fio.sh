#!/usr/bin/env bash
# Durable physical-log commits per second with 1, 4 and 15 writing fibers, and the replay
# speed, beside the device's own limit measured in the same run: fio writing sequentially
# with one fdatasync per write, at the sizes one commit writes (an 8 KiB block image, and the
# 16 KiB journal record that carries it). First through the page cache, then with O_DIRECT.
# The file back end itself issues no fdatasync: what fio pays per write is the bound a commit
# would meet if it synced.
# Usage: bench/physical_log_vs_fio.sh [build-dir] [dir]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
source "$(dirname "$0")/fio_lib.sh"

for mode in buffered direct; do
  flag=""; direct=0
  if [ "$mode" = direct ]; then flag="--direct"; direct=1; fi
  echo "== KOLM physical log, $mode"
  "$build/bench/bench_physical_log" --dir="$dir" $flag --benchmark_format=console 2>/dev/null \
    | grep -E '^BM_'
  echo "== fio, $mode"
  run_fio write+fdatasync 8k "$direct" 64m --fdatasync=1
  run_fio write+fdatasync 16k "$direct" 64m --fdatasync=1
done
