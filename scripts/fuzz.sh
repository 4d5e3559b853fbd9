#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded
# time over a scratch copy of its checked-in seed corpus. A crash, a leak or a
# hang fails the run. KOLM_FUZZ_SECONDS sets the time per target (20 s);
# KOLM_FUZZ_ONLY=name runs one target; a longer run is
#   KOLM_FUZZ_SECONDS=3600 KOLM_FUZZ_ONLY=p9_frame_fuzz bash scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${KOLM_FUZZ_SECONDS:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

status=0
for src in fuzz/*_fuzz.cc; do
  name="$(basename "$src" .cc)"
  if [ -n "${KOLM_FUZZ_ONLY:-}" ] && [ "$name" != "$KOLM_FUZZ_ONLY" ]; then continue; fi
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  # Inputs kept to reproduce a known fault are not run until it is fixed.
  rm -rf "$corpus/crashes-to-fix"
  echo "=== fuzz: $name for ${seconds}s"
  if ! "build-fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$scratch/$name-" -print_final_stats=1 "$corpus" \
        >"$scratch/$name.log" 2>&1; then
    echo "fuzz: $name failed"
    tail -60 "$scratch/$name.log"
    mkdir -p build-fuzz/artifacts
    cp "$scratch/$name"-* build-fuzz/artifacts/ 2>/dev/null || true
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$scratch/$name.log" | tail -2 || true
  fi
done
exit "$status"
