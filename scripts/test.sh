#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: in the normal
# build and in the AddressSanitizer/UndefinedBehaviorSanitizer build, then runs
# each libFuzzer target for a bounded time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for preset in ${KOLM_PRESETS:-default asan}; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j"$jobs" --no-tests=error
done

# The decoders' fuzz targets, a bounded run each (KOLM_FUZZ=0 skips them).
if [ "${KOLM_FUZZ:-1}" != "0" ]; then
  echo "=== fuzz: build and bounded runs"
  bash scripts/fuzz.sh
fi
