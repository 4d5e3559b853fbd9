#!/usr/bin/env bash
# Batched asynchronous reads through KOLM (io_uring and helper threads) beside
# fio with its io_uring engine, on one file, in one run.
# Usage: bench/aio_vs_fio.sh [build-dir] [file]
set -euo pipefail
build="${1:-build}"
file="${2:-/tmp/kolm-bench-aio.dat}"
command -v fio >/dev/null || { echo "fio is missing: bash scripts/install-deps.sh"; exit 1; }

echo "== KOLM, io_uring"
"$build/bench/bench_fiber_aio" --file="$file" --benchmark_format=console
echo "== KOLM, helper threads"
"$build/bench/bench_fiber_aio" --file="$file" --fallback --benchmark_format=console
# fio twice: in batches that complete whole before the next is submitted (what
# a KOLMFiberAIO batch does), and with the queue kept full.
run_fio() {
  local name=$1 rw=$2 bs=$3 depth=$4; shift 4
  printf '%-28s' "$name"
  fio --name="$name" --filename="$file" --ioengine=io_uring --direct=1 --rw="$rw" --bs="$bs" \
      --iodepth="$depth" --runtime=5 --time_based --readonly "$@" | grep -E '^ +read:' | sed 's/^ *//'
}
echo "== fio, io_uring engine, same file"
run_fio rand4k-batch32 randread 4k 32 --iodepth_batch_submit=32 --iodepth_batch_complete_min=32
run_fio rand4k-qd32 randread 4k 32
run_fio seq1m-batch8 read 1m 8 --iodepth_batch_submit=8 --iodepth_batch_complete_min=8
run_fio seq1m-qd8 read 1m 8
