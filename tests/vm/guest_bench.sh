#!/bin/sh
# In the guest: the same workloads on two 9P mounts, KOLM's and a peer's, row
# by row, the two taking turns at going first. One line per row and target:
#   BENCH <row> <kolm|peer> <value> <unit>     (higher is better)
#   BENCH <row> <kolm|peer> FAIL
# with the failing command's last lines of output above a FAIL.
#
#   guest_bench.sh SERVER KPORT KANAME PPORT PANAME WORK [MODE]
# WORK holds src.git (a bare repository) and src.tar; MODE adds mount options
# (default access=user,uname=root,cache=none,msize=65536). GUEST_BENCH_SECS sets the
# seconds of each fio and dbench run (default 15), GUEST_BENCH_FILES the files
# of the metadata rows (default 10000), GUEST_BENCH_ROWS a space-separated
# list of the rows to run (default all).
set -u
server="$1"
work="$6"
mode="${7:-access=user,uname=root,cache=none,msize=65536}"
secs="${GUEST_BENCH_SECS:-15}"
files="${GUEST_BENCH_FILES:-10000}"
rows="${GUEST_BENCH_ROWS:-seqwrite seqread randwrite randread files git tar dbench}"
export GIT_CONFIG_NOSYSTEM=1 HOME=/tmp
# A workload that hangs on its server is killed (9P waits are killable).
limit="timeout -k 10 1200"

mounted=""
for t in kolm peer; do
  if [ "$t" = kolm ]; then port="$2" aname="$3"; else port="$4" aname="$5"; fi
  mkdir -p "/tmp/$t"
  if mount -t 9p -o "trans=tcp,port=$port,version=9p2000.L,aname=$aname,$mode" "$server" "/tmp/$t"
  then
    rm -rf "/tmp/$t/bench" 2>/dev/null
    mkdir -p "/tmp/$t/bench" && mounted="$mounted $t"
  else
    echo "BENCH mount $t FAIL"
  fi
done
echo "BENCH-MODE $mode"

now() { date +%s.%N; }
# The rate of one run that took from $1 to $2 seconds, per second.
per_sec() { awk -v a="$1" -v b="$2" -v n="${3:-1}" 'BEGIN { printf "%.4f", n / (b - a) }'; }

fail() {  # row target out
  tail -n 15 "$3" | sed "s/^/  $1\/$2: /"
  echo "BENCH $1 $2 FAIL"
}

# fio's JSON: the rate of the first job in direction $2 (read or write), as
# MB/s or IOPS ($3); nothing when the job failed.
fio_rate() {  # json dir what
  python3 - "$@" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    text = f.read()
job = json.loads(text[text.index("{"):])["jobs"][0]
side = job[sys.argv[2]]
if job["error"] == 0 and side["io_bytes"] > 0:
    print("%.2f" % (side["bw_bytes"] / 1e6 if sys.argv[3] == "mb" else side["iops"]))
EOF
}

fio_row() {  # row target dir what fio-args...
  row="$1" t="$2" d="$3" what="$4"
  shift 4
  out="/tmp/$row-$t.json"
  if $limit fio --output-format=json --output="$out" --name="$row" \
      --filename="/tmp/$t/bench/fio.dat" --ioengine=psync --direct=0 "$@" >"$out.err" 2>&1; then
    v=$(fio_rate "$out" "$d" "$what" 2>>"$out.err")
    if [ -n "$v" ]; then
      [ "$what" = mb ] && echo "BENCH $row $t $v MB/s" || echo "BENCH $row $t $v IOPS"
      return
    fi
  fi
  cat "$out" >>"$out.err" 2>/dev/null
  fail "$row" "$t" "$out.err"
}

# The metadata rows: create, stat and unlink of N files in one directory, one
# line for each of the three.
files_row() {  # target
  t="$1"
  out="/tmp/files-$t.out"
  if $limit python3 - "/tmp/$t/bench/files" "$files" >"$out" 2>&1 <<'EOF'
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
os.mkdir(d)
names = [os.path.join(d, "f%05d" % i) for i in range(n)]
t0 = time.monotonic()
for p in names:
    os.close(os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
t1 = time.monotonic()
for p in names:
    os.stat(p)
t2 = time.monotonic()
for p in names:
    os.unlink(p)
t3 = time.monotonic()
os.rmdir(d)
print("create %.1f" % (n / (t1 - t0)))
print("stat %.1f" % (n / (t2 - t1)))
print("unlink %.1f" % (n / (t3 - t2)))
EOF
  then
    for op in create stat unlink; do
      echo "BENCH $op $t $(sed -n "s/^$op //p" "$out") files/s"
    done
  else
    for op in create stat unlink; do fail "$op" "$t" "$out"; done
  fi
}

# A row timed from the outside: the rate is one run per second of it.
timed_row() {  # row target cmd...
  row="$1" t="$2"
  shift 2
  out="/tmp/$row-$t.out"
  a=$(now)
  if $limit "$@" >"$out" 2>&1; then
    b=$(now)
    echo "BENCH $row $t $(per_sec "$a" "$b") 1/s"
  else
    fail "$row" "$t" "$out"
  fi
}

dbench_row() {  # target
  t="$1"
  out="/tmp/dbench-$t.out"
  mkdir -p "/tmp/$t/bench/dbench"
  if $limit dbench -c "$loadfile" -D "/tmp/$t/bench/dbench" -t "$secs" 4 >"$out" 2>&1; then
    v=$(sed -n 's/^ *Throughput \([0-9.]*\) MB\/sec.*/\1/p' "$out" | tail -n 1)
    if [ -n "$v" ]; then
      echo "BENCH dbench $t $v MB/s"
      return
    fi
  fi
  fail dbench "$t" "$out"
}
loadfile=/usr/share/dbench/client.txt

# One row on one target; what each leaves behind is removed outside the time.
one() {  # row target
  b="/tmp/$2/bench"
  case "$1" in
    seqwrite)
      fio_row seqwrite "$2" write mb --rw=write --bs=1M --size=256M --end_fsync=1 ;;
    seqread)
      fio_row seqread "$2" read mb --rw=read --bs=1M --size=256M --time_based --runtime="$secs" ;;
    randwrite)
      fio_row randwrite "$2" write iops --rw=randwrite --bs=4k --size=256M --fsync=1 \
        --time_based --runtime="$secs" ;;
    randread)
      fio_row randread "$2" read iops --rw=randread --bs=4k --size=256M --time_based \
        --runtime="$secs" ;;
    files) files_row "$2" ;;
    git)
      timed_row git "$2" git -c safe.directory='*' clone -q --no-local "$work/src.git" "$b/clone"
      rm -rf "$b/clone" ;;
    tar)
      mkdir -p "$b/tar"
      timed_row tar "$2" tar -C "$b/tar" -xf "$work/src.tar"
      rm -rf "$b/tar" ;;
    dbench)
      dbench_row "$2"
      rm -rf "$b/dbench" ;;
  esac
}

first=kolm
for row in $rows; do
  [ "$first" = kolm ] && order="kolm peer" || order="peer kolm"
  for t in $order; do
    case " $mounted " in *" $t "*) ;; *) continue ;; esac
    sync
    echo 3 >/proc/sys/vm/drop_caches
    echo "# $(date +%T) $row $t"
    one "$row" "$t"
  done
  [ "$first" = kolm ] && first=peer || first=kolm
done

for t in $mounted; do
  rm -rf "/tmp/$t/bench"
  umount "/tmp/$t" || umount -l "/tmp/$t"
done
echo "BENCH-DONE"
