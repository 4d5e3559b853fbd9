#!/usr/bin/env bash
# Runs the CTest tests of <build-dir> that match <ctest-regex> <count> times each, many runs at
# once, and stops at the first failure, whose output it shows. For faults that show only under
# load or once in many runs.
#
#   scripts/repeat_tests.sh <build-dir> <ctest-regex> <count>
#
# REPEAT_JOBS (default 8) CTest runs go on at once, each repeating every selected test its share
# of the <count> times (--repeat until-fail) one test at a time, so that REPEAT_JOBS test
# processes run at any moment. Each run keeps its CTest records in a directory of its own.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 <build-dir> <ctest-regex> <count>" >&2
  exit 2
fi
regex="$2"
count="$3"
jobs="${REPEAT_JOBS:-8}"

for n in "$count" "$jobs"; do
  if ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "$0: '$n' is no positive whole number" >&2
    exit 2
  fi
done
if [ ! -f "$1/CTestTestfile.cmake" ]; then
  echo "$0: '$1' is no configured build directory" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"

selected="$(ctest --test-dir "$build" -N -R "$regex" | sed -n 's/^Total Tests: *//p')"
if [ "${selected:-0}" -eq 0 ]; then
  echo "$0: no test matches '$regex' in $build" >&2
  exit 2
fi
if [ "$jobs" -gt "$count" ]; then
  jobs="$count"
fi

work="$(mktemp -d)"
declare -A lanes=()  # pid -> lane number
stop_lanes() {
  for pid in "${!lanes[@]}"; do
    kill -- "-$pid" 2>/dev/null || true  # the lane's CTest and the test it runs
  done
  wait 2>/dev/null || true
}
trap 'stop_lanes; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

echo "repeat: $selected test(s) matching '$regex' in $build, $count runs each, $jobs at once"
start=$SECONDS
for ((lane = 0; lane < jobs; lane++)); do
  # The first count % jobs lanes take one run more.
  share=$((count / jobs + (lane < count % jobs ? 1 : 0)))
  dir="$work/lane$lane"
  mkdir "$dir"
  # A test directory of the lane's own that includes the build's tests: the lane's CTest
  # writes its logs and timing records here, not over another lane's.
  printf 'subdirs("%s")\n' "$build" >"$dir/CTestTestfile.cmake"
  # In a process group of its own, so that stopping the lane stops its running test too.
  setsid ctest --test-dir "$dir" -R "$regex" --repeat until-fail:"$share" --stop-on-failure \
    --output-on-failure --no-tests=error >"$dir/out.log" 2>&1 &
  lanes[$!]=$lane
done

failed=""
while [ "${#lanes[@]}" -gt 0 ]; do
  status=0
  wait -n -p pid || status=$?
  lane="${lanes[$pid]}"
  unset "lanes[$pid]"
  if [ "$status" -ne 0 ]; then
    failed="$lane"
    break
  fi
done

if [ -n "$failed" ]; then
  stop_lanes
  lanes=()
  echo "repeat: FAILED in lane $failed after $((SECONDS - start)) s; its output:"
  cat "$work/lane$failed/out.log"
  exit 1
fi
passed="$(cat "$work"/lane*/out.log | grep -cE '^ *([0-9]+/[0-9]+ )?Test +#[0-9]+: .* Passed' || true)"
echo "repeat: every test passed $count runs ($passed passing runs in $jobs lanes) in" \
  "$((SECONDS - start)) s"
