#!/usr/bin/env bash
# The Linux kernel's 9P client on kolmd beside the same client on diod, in one
# run: one QEMU guest (scripts/vm-9p-client.sh) mounts kolmd's proxy and diod
# exporting a directory of the same disk, both with the same options
# (access=user,uname=root,cache=none,msize=65536 unless a mode is given), and runs each
# workload of tests/vm/guest_bench.sh on both, the two taking turns at going
# first: fio 1 MiB sequential write (256 MiB, end_fsync=1) and read, 4 KiB
# random write with fsync after each write and random read; create, stat and
# unlink of 10,000 files; git clone (--no-local) of a bare copy of this
# repository; tar -x of this tree's tarball; dbench with 4 clients. kolmd syncs
# its writes (syncWrites on); diod syncs only what the guest syncs. With
# KOLM_BENCH_SYNC_WRITES=0 kolmd runs with syncWrites off, so that it too syncs
# only what the guest syncs (its fsyncs, TFSYNC): the same work. Every rate
# is higher-is-better (the timed rows are 1/time); the last column is
# kolm/diod.
# Usage: bench/vm_9p_vs_diod.sh [build-dir] [scratch-parent, default build-dir] [mode]
# (GUEST_BENCH_SECS, GUEST_BENCH_FILES and GUEST_BENCH_ROWS reach the guest;
# KOLM_VM_CPUS and KOLM_VM_MEM size it; KOLM_BENCH_KEEP=1 keeps the scratch
# directory with the logs, which a failed run always keeps.)
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
parent="$(cd "${2:-$build}" && pwd)"
mode="${3:-access=user,uname=root,cache=none,msize=65536}"
for b in "$build/kolmd" "$build/kolmtool"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
for p in diod qemu-system-x86_64 fio dbench git python3; do
  command -v "$p" >/dev/null || { echo "$p is missing: bash scripts/install-deps.sh"; exit 1; }
done
# Both servers' files on a real disk, as the guest's WORK must be.
case "$(stat -f -c %T "$parent")" in
  tmpfs|ramfs) echo "$parent is in memory: give a scratch parent on a disk"; exit 1 ;;
esac

dir="$(mktemp -d "$parent/kolm-bench-vm9p-XXXXXX")"
pids=()
vm_pid=""
ok=0
cleanup() {
  # The guest runs in a process group of its own (timeout, qemu).
  [ -z "$vm_pid" ] || kill -- -"$vm_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir"
  else
    rm -rf "$dir/diod" "$dir/work/src.git" "$dir/work/src.tar"
    echo "logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

WAIT_FOR_LOGS="$dir/kolmd.log $dir/diod.log"

kport() {
  sed -n 's/.*PROXY: external 9P server up on tcp port \([0-9]*\).*/\1/p' "$dir/kolmd.log" |
    head -n 1
}
sync_writes=${KOLM_BENCH_SYNC_WRITES:-1}
case "$sync_writes" in
  0 | 1) ;;
  *) echo "KOLM_BENCH_SYNC_WRITES must be 0 or 1" >&2; exit 2 ;;
esac
mkdir -p "$dir/kolm"
echo "syncWrites=$sync_writes" >"$dir/kolm/kolm.settings"
KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$dir/kolm" --port9pext 0 --port9pint 0 \
  -s "$dir/kolm/sock" >"$dir/kolmd.log" 2>&1 &
pids+=($!)
kolm_up() { [ -n "$(kport)" ]; }
wait_for "kolmd's start" kolm_up
port_kolm=$(kport)
aname_kolm="$(cat "$dir/kolm/store-uuid"):default"

mkdir -p "$dir/diod"
# Port 0: diod binds a port of the system's choosing, read back from its socket.
diod -f -n -e "$dir/diod" -l 127.0.0.1:0 >"$dir/diod.log" 2>&1 &
pids+=($!)
diod_pid=$!
diod_up() { [ -n "$(listen_port_of "$diod_pid")" ]; }
wait_for "diod's start" diod_up
port_diod=$(listen_port_of "$diod_pid")

# The guest's inputs, copied once so that both clone and unpack the same.
mkdir -p "$dir/work"
git clone -q --bare --no-local "$root" "$dir/work/src.git"
git -C "$root" archive --format=tar HEAD >"$dir/work/src.tar"

load0=$(uptime | sed 's/.*load average: //')
start=$(date -u '+%Y-%m-%d %H:%M UTC')
echo "guest running the rows (about 15 minutes under emulation); load: $load0" >&2
set +e
setsid bash "$root/scripts/vm-9p-client.sh" --timeout 5400 --cpus "${KOLM_VM_CPUS:-4}" \
  --mem "${KOLM_VM_MEM:-2048}" "$dir/work" \
  /usr/bin/env GUEST_BENCH_SECS="${GUEST_BENCH_SECS:-15}" \
  GUEST_BENCH_FILES="${GUEST_BENCH_FILES:-10000}" \
  GUEST_BENCH_ROWS="${GUEST_BENCH_ROWS:-seqwrite seqread randwrite randread files git tar dbench}" \
  sh "$root/tests/vm/guest_bench.sh" 10.0.2.2 "$port_kolm" "$aname_kolm" "$port_diod" \
  "$dir/diod" "$dir/work" "$mode" >"$dir/vm.out" 2>&1 &
vm_pid=$!
wait "$vm_pid"
rc=$?
vm_pid=""
set -e
load1=$(uptime | sed 's/.*load average: //')
log="$dir/work/console.log"
if [ "$rc" != 0 ] || ! grep -q '^BENCH-DONE' "$log"; then
  echo "the guest failed (exit $rc):" >&2
  tail -n 30 "$dir/vm.out" >&2
fi
grep -E '^  [a-z]+/(kolm|peer): ' "$log" >&2 || true
if grep -qE '^BENCH [a-z]+ kolm FAIL' "$log"; then
  echo "kolmd's last log lines:" >&2
  tail -n 30 "$dir/kolmd.log" >&2
fi

echo "date: $start; load at start: $load0; at end: $load1"
echo "mount: $(sed -n 's/^BENCH-MODE //p' "$log" | head -n 1); kolmd syncWrites=$sync_writes"
printf '%-10s %20s %20s %10s\n' row kolmd diod kolm/diod
value() {  # row target
  awk -v r="$1" -v t="$2" '$1 == "BENCH" && $2 == r && $3 == t { v = $4 } END { print v }' "$log"
}
unit() {  # row
  awk -v r="$1" '$1 == "BENCH" && $2 == r && $4 != "FAIL" { u = $5 } END { print u }' "$log"
}
failed=0
for r in seqwrite seqread randwrite randread create stat unlink git tar dbench; do
  k=$(value "$r" kolm)
  d=$(value "$r" peer)
  [ -n "$k$d" ] || continue
  u=$(unit "$r")
  if [ "$k" = FAIL ] || [ "$d" = FAIL ] || [ -z "$k" ] || [ -z "$d" ]; then
    failed=1
    printf '%-10s %20s %20s %10s\n' "$r" "${k:-none} $u" "${d:-none} $u" failed
  else
    if [ "$u" = 1/s ]; then  # a timed row: its seconds too
      k="$k 1/s ($(awk -v v="$k" 'BEGIN { printf "%.1f s", 1 / v }'))"
      d="$d 1/s ($(awk -v v="$d" 'BEGIN { printf "%.1f s", 1 / v }'))"
      printf '%-10s %20s %20s %10s\n' "$r" "$k" "$d" "$(ratio "${k%% *}" "${d%% *}")"
    else
      printf '%-10s %20s %20s %10s\n' "$r" "$k $u" "$d $u" "$(ratio "$k" "$d")"
    fi
  fi
done
if grep -q "^BENCH mount" "$log"; then
  grep "^BENCH mount" "$log"
  failed=1
fi
[ "$failed" = 0 ] && [ "$rc" = 0 ] && ok=1
[ "$ok" = 1 ]
