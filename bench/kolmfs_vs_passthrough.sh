#!/usr/bin/env bash
# fio on a kolmfs mount against two other FUSE file systems on a scratch
# directory of the same disk, in one run: libfuse3-dev's low-level
# passthrough example (compiled here) and bindfs; the bare directory as the
# reference. The same jobs on each, page cache dropped before every read
# job: sequential 1 MiB writes and reads (1 and 4 jobs), random 4 KiB reads
# (1 and 4 jobs), 4 KiB and 64 KiB writes with --fdatasync=1, each for 10 s
# (the reads of files laid out beforehand), and fio's
# filecreate, filestat and filedelete of 10,000 files (4 jobs). Prints each
# row's MiB/s or operations/s on all four and kolmfs/passthrough (aims:
# sequential reads 0.5, random reads and filestat 0.3, fdatasync rows 0.8;
# buffered writes, creates and deletes none: kolmd syncs them, the peers do
# not).
# Usage: bench/kolmfs_vs_passthrough.sh [build-dir] [--dir scratch-parent]
# (build directory: KOLM_BIN, else build; run as root, which drops the page
# cache; KOLM_BENCH_KEEP=1 keeps the scratch directory with the logs, which a
# failed run always keeps. KOLM_BENCH_ROWS=REGEX runs only the rows whose
# label matches, KOLM_BENCH_ONLY="passthrough kolmfs" only those columns, the
# others printing "-".)
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build=""
parent=""
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) parent=$2; shift 2 ;;
    --dir=*) parent=${1#*=}; shift ;;
    -*) echo "usage: $0 [build-dir] [--dir scratch-parent]"; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build="$(cd "${build:-${KOLM_BIN:-$root/build}}" && pwd)"
for b in "$build/kolmd" "$build/kolmtool" "$build/kolmfs"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
for p in fio bindfs fusermount3 pkg-config cc jq; do
  command -v "$p" >/dev/null || { echo "$p is missing: bash scripts/install-deps.sh"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root: the page cache is dropped before reads"; exit 1; }
examples=/usr/share/doc/libfuse3-dev/examples
[ -e "$examples/passthrough_ll.c" ] ||
  { echo "$examples/passthrough_ll.c is missing: apt-get install libfuse3-dev"; exit 1; }
parent=$(scratch_parent "$parent" "$build") || exit 1

dir="$(mktemp -d "$parent/kolm-bench-kolmfs-XXXXXX")"
pids=()
mounts=()
ok=0
cleanup() {
  local m
  for m in "${mounts[@]}"; do
    fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m" 2>/dev/null || true
  done
  stop_all
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir"
  else
    rm -rf "$dir/st" "$dir/bare" "$dir/pt-src" "$dir/bind-src"
    echo "logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mounted() { findmnt -n "$1" >/dev/null 2>&1; }

# The passthrough example, built here.
# shellcheck disable=SC2046 # pkg-config's words
cc -O2 -I"$examples" -o "$dir/passthrough_ll" "$examples/passthrough_ll.c" \
  $(pkg-config --cflags --libs fuse3)

# kolmd and the kolmfs mount.
mkdir -p "$dir/st" "$dir/mnt-kolmfs" "$dir/bare" "$dir/pt-src" "$dir/mnt-pt" \
  "$dir/bind-src" "$dir/mnt-bind"
start_kolmd "$dir/st" "$dir/kolmd.log"
"$build/kolmfs" "127.0.0.1:$port" "$store" "$dir/mnt-kolmfs" -f \
  --log "$dir/kolmfs.log" >"$dir/kolmfs.out" 2>&1 &
pids+=($!)
mounts+=("$dir/mnt-kolmfs")
WAIT_FOR_LOGS="$dir/kolmd.log $dir/kolmfs.out $dir/kolmfs.log"
wait_for "the kolmfs mount" mounted "$dir/mnt-kolmfs"
volume=$(find "$dir/mnt-kolmfs/volumes" -mindepth 1 -maxdepth 1 | head -n 1)
[ -n "$volume" ] || { echo "kolmfs shows no volume"; exit 1; }

# The two peers, on the same disk.
"$dir/passthrough_ll" -f -o source="$dir/pt-src" "$dir/mnt-pt" >"$dir/pt.log" 2>&1 &
pids+=($!)
mounts+=("$dir/mnt-pt")
WAIT_FOR_LOGS="$dir/pt.log"
wait_for "the passthrough mount" mounted "$dir/mnt-pt"
bindfs -f "$dir/bind-src" "$dir/mnt-bind" >"$dir/bindfs.log" 2>&1 &
pids+=($!)
mounts+=("$dir/mnt-bind")
WAIT_FOR_LOGS="$dir/bindfs.log"
wait_for "the bindfs mount" mounted "$dir/mnt-bind"

names=(bare passthrough bindfs kolmfs)
declare -A target=(
  [bare]="$dir/bare" [passthrough]="$dir/mnt-pt" [bindfs]="$dir/mnt-bind"
  [kolmfs]="$volume/default")

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# fio_rate WHERE UNIT FIO-OPTION...: one fio run in a fresh directory under
# WHERE; MiB/s (UNIT mib) or operations/s (UNIT ops) of all jobs.
fio_rate() {
  local where=$1 unit=$2
  shift 2
  fio --name=bench --directory="$where" --group_reporting --output-format=json "$@" \
    >"$dir/fio.json" 2>"$dir/fio.err" || { cat "$dir/fio.err"; return 1; }
  if [ "$unit" = mib ]; then
    jq '.jobs[0] | (.read.bw_bytes + .write.bw_bytes) / 1048576' "$dir/fio.json"
  else
    jq '.jobs[0] | .read.iops + .write.iops' "$dir/fio.json"
  fi
}

# row LABEL UNIT AIM SETUP FIO-OPTION...: the job on every target (SETUP
# "read": the files laid out first and the page cache dropped; "stat" and
# "delete": 10,000 files made first); prints the rates and the ratio.
row() {
  local label=$1 unit=$2 aim=$3 setup=$4
  shift 4
  local n w rate jobs j
  declare -A got
  if [ -n "${KOLM_BENCH_ROWS:-}" ] && ! [[ $label =~ $KOLM_BENCH_ROWS ]]; then
    return 0
  fi
  for n in "${names[@]}"; do
    got[$n]=-
    if [ -n "${KOLM_BENCH_ONLY:-}" ] && ! [[ " $KOLM_BENCH_ONLY " == *" $n "* ]]; then
      continue
    fi
    w="${target[$n]}/bench-row"
    rm -rf "$w"
    mkdir -p "$w"
    case "$setup" in
      read)
        # The jobs' files laid out one after another, as fio names them.
        jobs=$(printf '%s\n' "$@" | sed -n 's/^--numjobs=//p')
        for j in $(seq 0 $((jobs - 1))); do
          fio --name=bench --directory="$w" --create_only=1 "$@" --numjobs=1 \
            --filename="bench.$j.0" >/dev/null
        done
        drop_caches
        ;;
      stat | delete)
        fio --name=bench --directory="$w" --ioengine=filecreate --fallocate=none \
          --filesize=4k --bs=4k --nrfiles=2500 --openfiles=1 --numjobs=4 >/dev/null
        drop_caches
        ;;
    esac
    rate=$(fio_rate "$w" "$unit" "$@")
    got[$n]=$(printf '%.1f' "$rate")
    rm -rf "$w"
  done
  printf '%-30s %5s %10s %12s %10s %10s %12s %6s\n' "$label" "$unit" "${got[bare]}" \
    "${got[passthrough]}" "${got[bindfs]}" "${got[kolmfs]}" \
    "$(ratio "${got[kolmfs]}" "${got[passthrough]}")" "$aim"
}

seq=(--ioengine=psync --bs=1m)
timed=(--runtime=10 --time_based)
rnd=(--ioengine=psync --bs=4k --rw=randread "${timed[@]}")
files=(--fallocate=none --filesize=4k --bs=4k --nrfiles=2500 --openfiles=1 --numjobs=4)
printf '%-30s %5s %10s %12s %10s %10s %12s %6s\n' job unit bare passthrough bindfs kolmfs \
  kolmfs/pt aim
row "seq write 1 MiB, 1 job" mib - none "${seq[@]}" --rw=write --size=256m --numjobs=1 "${timed[@]}"
row "seq write 1 MiB, 4 jobs" mib - none "${seq[@]}" --rw=write --size=64m --numjobs=4 "${timed[@]}"
row "seq read 1 MiB, 1 job" mib 0.5 read "${seq[@]}" --rw=read --size=256m --numjobs=1 "${timed[@]}"
row "seq read 1 MiB, 4 jobs" mib 0.5 read "${seq[@]}" --rw=read --size=64m --numjobs=4 "${timed[@]}"
row "rand read 4 KiB, 1 job" ops 0.3 read "${rnd[@]}" --size=128m --numjobs=1
row "rand read 4 KiB, 4 jobs" ops 0.3 read "${rnd[@]}" --size=32m --numjobs=4
row "write 4 KiB, fdatasync=1" ops 0.8 none --ioengine=psync --rw=write --bs=4k --size=64m \
  --fdatasync=1 "${timed[@]}"
row "write 64 KiB, fdatasync=1" ops 0.8 none --ioengine=psync --rw=write --bs=64k --size=256m \
  --fdatasync=1 "${timed[@]}"
row "filecreate 10,000, 4 jobs" ops - none --ioengine=filecreate "${files[@]}"
row "filestat 10,000, 4 jobs" ops 0.3 stat --ioengine=filestat "${files[@]}"
row "filedelete 10,000, 4 jobs" ops - delete --ioengine=filedelete "${files[@]}"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); load:$(uptime | sed 's/.*load average://')"
ok=1
