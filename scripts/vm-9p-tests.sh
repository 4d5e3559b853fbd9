#!/usr/bin/env bash
# The guest stage: the Linux kernel's 9P client (in a QEMU guest, see
# scripts/vm-9p-client.sh) against kolmd from the build in KOLM_BIN (build/):
#  1. one daemon: the POSIX table (tests/vm/posix_steps.py, compared step by
#     step with ext4 in the same guest) in four mount modes, and real
#     programs (tests/vm/guest_programs.sh); then the offline store check;
#  2. --serveronly and --proxyonly daemons on one directory: fio writes and
#     verifies through the proxy while the server is killed (-9) and started
#     again (tests/vm/guest_restart.sh); then the offline store check.
# Prints one "RESULT <step> PASS|FAIL" line per step and a summary; exits 1
# when a step failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KOLM_BIN:-$root/build}"
work="${KOLM_VM_WORK:-$root/build/vm-run}"
case "$root/" in
  /tmp/*) echo "vm-9p-tests: the checkout must not be under /tmp (the guest's /tmp is its own)" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work"
results="$work/results"
: >"$results"
pids=()
cleanup() {
  for p in "${pids[@]}" $(cat "$work/server2.pid" 2>/dev/null); do
    kill -9 "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT

# wait_line FILE TEXT: waits up to 90 s for TEXT in FILE.
wait_line() {
  for _ in $(seq 1 900); do
    if grep -q -- "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "vm-9p-tests: no '$2' in $1" >&2
  tail -n 30 "$1" >&2
  return 1
}
number_after() { sed -n "s/.*$2\([0-9][0-9]*\).*/\1/p" "$1" | head -n 1; }
stop() {  # stop PID: SIGTERM, then wait for it
  kill "$1" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
fsck_store() {  # fsck_store DIR NAME
  if "$bin/kolmtool" -d "$1" --log "$work/$2-fsck.log" -c fsck >"$work/$2-fsck.out" 2>&1; then
    echo "RESULT $2/fsck PASS" >>"$results"
  else
    tail -n 20 "$work/$2-fsck.out" | sed 's/^/  fsck: /'
    echo "RESULT $2/fsck FAIL" >>"$results"
  fi
}
guest() {  # guest NAME TIMEOUT CMD...: runs CMD in the guest, keeps its RESULT lines
  local name="$1" timeout="$2"
  shift 2
  mkdir -p "$work/$name"
  local rc=0
  bash "$root/scripts/vm-9p-client.sh" --cpus 4 --timeout "$timeout" "$work/$name" "$@" \
    >"$work/$name.console" 2>&1 || rc=$?
  grep '^  ' "$work/$name.console" || true
  grep '^RESULT ' "$work/$name.console" >>"$results" || true
  if [ "$rc" != 0 ]; then
    echo "RESULT $name/guest FAIL (exit $rc)" >>"$results"
    tail -n 30 "$work/$name.console" | sed 's/^/  console: /'
  fi
}

# 1. One daemon with both roles.
store="$work/store"
KOLM_BIN="$bin" bash "$root/scripts/start-kolmd.sh" "$store" --port9pext 0 --port9pint 0 \
  -s "$work/sock" >"$work/kolmd.log" 2>&1 &
pids+=($!)
kolmd=$!
wait_line "$work/kolmd.log" "PROXY: external 9P server up on tcp port "
wait_line "$work/kolmd.log" ": started -- free space"
port="$(number_after "$work/kolmd.log" "external 9P server up on tcp port ")"
aname="$(cat "$store/store-uuid"):default"
guest main 2400 sh "$root/tests/vm/guest_all.sh" 10.0.2.2 "$port" "$aname" "$root"
stop "$kolmd"
fsck_store "$store" main

# 2. Server and proxy in two daemons; the server is killed and restarted.
rstore="$work/rstore"
KOLM_BIN="$bin" bash "$root/scripts/start-kolmd.sh" "$rstore" --serveronly --port9pint 0 \
  -s "$work/rsock" >"$work/server1.log" 2>&1 &
pids+=($!)
server=$!
disown "$server"  # it is killed on purpose below: no "Killed" line
wait_line "$work/server1.log" "GATEWAY: internal 9P server up on port "
wait_line "$work/server1.log" ": started -- free space"
gateway="$(number_after "$work/server1.log" "GATEWAY: internal 9P server up on port ")"
"$bin/kolmd" -d "$rstore" --log stdout --proxyonly --port9pext 0 --port9pint "$gateway" \
  -s "$work/psock" >"$work/proxy.log" 2>&1 &
pids+=($!)
proxy=$!
wait_line "$work/proxy.log" "PROXY: external 9P server up on tcp port "
pport="$(number_after "$work/proxy.log" "external 9P server up on tcp port ")"
raname="$(cat "$rstore/store-uuid"):default"
(
  # Kill the server a few seconds into the guest's writes, then start it again.
  for _ in $(seq 1 3000); do [ -e "$work/restart/fio-started" ] && break; sleep 0.1; done
  sleep 4
  kill -9 "$server"
  "$bin/kolmd" -d "$rstore" --log stdout --serveronly --port9pint "$gateway" -s "$work/rsock" \
    >"$work/server2.log" 2>&1 &
  echo $! >"$work/server2.pid"
  wait_line "$work/server2.log" ": started -- free space" && touch "$work/restart/restarted"
) &
restarter=$!
guest restart 1200 sh "$root/tests/vm/guest_restart.sh" 10.0.2.2 "$pport" "$raname" "$work/restart"
wait "$restarter" || true
stop "$proxy"
if [ -s "$work/server2.pid" ]; then stop "$(cat "$work/server2.pid")"; fi
fsck_store "$rstore" restart

pass=$(grep -c ' PASS' "$results" || true)
fail=$(grep -c ' FAIL' "$results" || true)
grep ' FAIL' "$results" || true
echo "vm-9p-tests: $pass passed, $fail failed (logs in $work)"
[ "$fail" = 0 ] && [ "$pass" -gt 0 ]
