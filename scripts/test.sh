#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: in the normal
# build and in the AddressSanitizer/UndefinedBehaviorSanitizer build, then the
# kernel's 9P client in a guest against the normal build's kolmd
# (scripts/vm-9p-tests.sh), then the programs of the threaded layers in the
# ThreadSanitizer build, then runs each libFuzzer target for a bounded time
# (scripts/fuzz.sh).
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

# The guest stage: the Linux kernel's 9P client, in a QEMU guest, against
# kolmd of the normal build (KOLM_VM=0 skips it).
if [ "${KOLM_VM:-1}" != "0" ] && [[ " ${KOLM_PRESETS:-default asan} " == *" default "* ]]; then
  echo "=== vm: the kernel's 9P client against kolmd"
  KOLM_BIN="$PWD/build" bash scripts/vm-9p-tests.sh
fi

# The ThreadSanitizer build, and the test programs of the layers that run
# threads and fibers under it: any report ends the test (KOLM_TSAN=0 skips it).
# tsan.supp holds the reports left for now, each with its reason. Programs of
# later layers join the list as they land.
if [ "${KOLM_TSAN:-1}" != "0" ]; then
  tsan_programs='^kolm_(runtime|hostlib|storage|trees|chunkstore|logical|fs|volume|relay|p9|server|proxy|manager|kolm9p)(_stress)?_tests$'
  echo "=== tsan: configure and build"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs"
  echo "=== tsan: tests"
  TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
    ctest --preset tsan -j"$jobs" --no-tests=error -L "$tsan_programs"
fi

# The decoders' fuzz targets, a bounded run each (KOLM_FUZZ=0 skips them).
if [ "${KOLM_FUZZ:-1}" != "0" ]; then
  echo "=== fuzz: build and bounded runs"
  bash scripts/fuzz.sh
fi
