#!/usr/bin/env bash
# Snapshot deletion beside ext4 giving back the same blocks, in one run. For each size S
# (MiB): a fresh kolmd store (scripts/start-kolmd.sh), S MiB written as 1 MiB files through
# kolmtool's text socket (128 commands to a kolmtool run), a snapshot, every file overwritten
# (so the snapshot alone holds the S MiB), a second snapshot (the deleted one is not the
# newest), then `deletesnapshot ~1` timed by the wall clock of the command on an open
# session; the daemon's "SNAPDEL: ...~1: took X msec -- blksFreed=N" line must show
# N = S MiB / 4 KiB. Also how much of the store file's allocation the unmapper hands back
# within 60 s, and when. Peer: an ext4 image of S MiB and headroom on the same disk,
# loop-mounted, the same S MiB as 1 MiB files, `sync`, then `rm -rf` of them, `fstrim` of
# the mount and `sync` timed together. Prints seconds and MB/s freed for both and KOLM's rate
# over ext4's (aim: at least 1.0). Then, on the largest size, a second deletion of S MiB with
# 4 KiB writes, one at a time, to a live file of the volume through kolmd's 9P port: the
# median write during the deletion over the median before and after it (aim: at most 1.5).
# Usage: bench/snap_delete.sh [build-dir] [--sizes "64 512 2048"] [--dir scratch-parent]
# (scratch parent: /tmp unless it is in memory, then the build directory; KOLM_BENCH_KEEP=1
# keeps the scratch directory with the logs, which a failed run always keeps.)
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
PATH="$PATH:/sbin:/usr/sbin"
root="$(cd "$(dirname "$0")/.." && pwd)"
build=""
sizes="64 512 2048"
parent=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --sizes=*) sizes=${1#*=}; shift ;;
    --dir) parent=$2; shift 2 ;;
    --dir=*) parent=${1#*=}; shift ;;
    -*) echo "usage: $0 [build-dir] [--sizes \"64 512 2048\"] [--dir scratch-parent]"; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build="$(cd "${build:-$root/build}" && pwd)"
for b in "$build/kolmd" "$build/kolmtool"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
command -v python3 >/dev/null || { echo "python3 is missing"; exit 1; }
parent=$(scratch_parent "$parent" "$build") || exit 1
largest=0
for s in $sizes; do
  [[ "$s" =~ ^[1-9][0-9]*$ ]] || { echo "bad size '$s' (MiB)"; exit 2; }
  [ "$s" -gt "$largest" ] && largest=$s
done

# The peer needs root, loop devices, mkfs.ext4 and fstrim.
peer=1
why=""
if [ "$(id -u)" != 0 ]; then
  why="not root"
elif [ ! -e /dev/loop-control ] || ! losetup -f >/dev/null 2>&1; then
  why="no free loop device"
elif ! command -v mkfs.ext4 >/dev/null || ! command -v fstrim >/dev/null; then
  why="mkfs.ext4 or fstrim missing"
fi
[ -z "$why" ] || { peer=0; echo "ext4 peer skipped: $why" >&2; }

dir="$(mktemp -d "$parent/kolm-bench-snapdel-XXXXXX")"
kolm_pid=""
lat_pid=""
mnt=""
loopdev=""
ok=0
# SIGTERM, and SIGKILL after 30 s.
stop_kolm() {
  [ -n "$kolm_pid" ] || return 0
  kill "$kolm_pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$kolm_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$kolm_pid" 2>/dev/null || true
  wait "$kolm_pid" 2>/dev/null || true
  kolm_pid=""
}
stop_peer() {
  if [ -n "$mnt" ] && mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt" || true; fi
  [ -z "$loopdev" ] || losetup -d "$loopdev" 2>/dev/null || true
  loopdev=""
}
cleanup() {
  [ -z "$lat_pid" ] || kill "$lat_pid" 2>/dev/null || true
  stop_kolm
  stop_peer
  wait 2>/dev/null || true
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir"
  else
    # The logs stay; the bulk goes.
    find "$dir" -maxdepth 2 \( -name '*.img' -o -name 'in*.bin' \) -delete 2>/dev/null || true
    for k in "$dir"/kolm*/; do
      [ -f "$k/store-uuid" ] && rm -f "$k/$(cat "$k/store-uuid")"
    done 2>/dev/null || true
    echo "logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mbps() { awk -v s="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.1f", s * 1.048576 / t; else print "-" }'; }
plain() { sed 's/\x1b\[[0-9;]*m//g'; }

# kolmtool on the current store; fails unless every command answered success.
kt() {
  local out
  out=$("$build/kolmtool" -s "$sock" "$@" 2>&1 | plain) || true
  if ! grep -q 'Server command status:' <<<"$out" ||
    grep 'Server command status:' <<<"$out" | grep -qv 'status: 0x0 '; then
    echo "kolmtool $* failed:" >&2
    grep -v '^kolm> ' <<<"$out" | tail -n 5 >&2
    return 1
  fi
  printf '%s\n' "$out"
}

# Writes files f1..fN of the 1 MiB input, 128 commands to a kolmtool run; `new` creates them
# first.
fill() {  # count input [new]
  local i args=()
  for i in $(seq 1 "$1"); do
    [ -z "${3:-}" ] || args+=(-c "touch f$i")
    args+=(-c "write f$i -inputFile=$2 -q")
    if [ "${#args[@]}" -ge 256 ] || [ "$i" = "$1" ]; then
      kt "${args[@]}" >/dev/null
      args=()
    fi
  done
}

# The store file's allocated bytes.
alloc_bytes() {
  local b u
  read -r b u < <(stat -c '%b %B' "$1")
  echo $((b * u))
}

# The daemon's own record of deleting snapshot ID: "msec blksFreed".
snapdel_line() {  # id
  sed -n "s/.*SNAPDEL: .*$vol~$1: took \([0-9.]*\) msec -- blksFreed=\([0-9]*\).*/\1 \2/p" \
    "$log" | tail -n 1
}

# The timed commands and the write loop (python3, through a file of the scratch directory).
#   time TOOL SOCK CMD: CMD's seconds on an open kolmtool session (one command at a time,
#   "Server command status" ends each answer), after a warm-up command, so that kolmtool's
#   own start (about 40 ms) is not timed.
#   lat TOOL SOCK PORT ANAME DELETE SECS: 4 KiB TWRITEs one at a time to a new file "live" of
#   the volume through kolmd's 9P port (9P2000.L), SECS seconds before DELETE is sent on a
#   kolmtool session and SECS seconds after it ends. The writes take 9P, not kolmtool: the
#   text socket runs one command at a time for all its sessions, so a write command there
#   would wait for the deletion whatever the volume does. Prints the deletion's seconds, the
#   median write in ms without and during it with the counts, and their ratio.
cat >"$dir/session.py" <<'PY'
import socket, statistics, struct, subprocess, sys, threading, time
mode, tool, sock = sys.argv[1], sys.argv[2], sys.argv[3]
def session():
    return subprocess.Popen([tool, "-s", sock], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)
def run(s, cmd):
    s.stdin.write(cmd + "\n")
    s.stdin.flush()
    text = []
    while True:
        line = s.stdout.readline()
        if not line:
            sys.exit("session: kolmtool ended during: " + cmd)
        text.append(line)
        if line.startswith("Server command status"):
            if "status: 0x0 " not in line:
                sys.exit(f"session: {cmd[:60]}: {''.join(text[-4:])}")
            return "".join(text)
def timed(s, cmd):
    t = time.monotonic()
    out = run(s, cmd)
    return time.monotonic() - t, out
if mode == "time":
    s = session()
    run(s, "pwd")
    secs, out = timed(s, sys.argv[4])
    if "deleted successfully" not in out:
        sys.exit("session: " + out[-300:])
    print(f"{secs:.4f}")
    sys.exit(0)

class P9:
    def __init__(self, port, aname):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rpc(100, struct.pack("<I", 65536) + self.text("9P2000.L"), tag=0xFFFF)
        self.rpc(104, struct.pack("<II", 1, 0xFFFFFFFF) + self.text("root") + self.text(aname) +
                 struct.pack("<I", 0))
    @staticmethod
    def text(t):
        b = t.encode()
        return struct.pack("<H", len(b)) + b
    def take(self, n):
        b = b""
        while len(b) < n:
            c = self.s.recv(n - len(b))
            if not c:
                sys.exit("9P: the connection closed")
            b += c
        return b
    def rpc(self, typ, body, tag=1):
        self.s.sendall(struct.pack("<IBH", 7 + len(body), typ, tag) + body)
        size, rtyp, _ = struct.unpack("<IBH", self.take(7))
        r = self.take(size - 7)
        if rtyp == 7:  # RLERROR
            sys.exit(f"9P: request {typ}: errno {struct.unpack('<I', r[:4])[0]}")
        if rtyp != typ + 1:
            sys.exit(f"9P: request {typ}: answer {rtyp}")
        return r
port, aname, delete, base = int(sys.argv[4]), sys.argv[5], sys.argv[6], float(sys.argv[7])
p = P9(port, aname)
p.rpc(110, struct.pack("<IIH", 1, 2, 0))  # TWALK to a fid of its own
p.rpc(14, struct.pack("<I", 2) + P9.text("live") + struct.pack("<III", 0o102, 0o644, 0))
data = bytes(range(256)) * 16
samples = []  # (start, end)
i = 0
def one():
    global i
    t = time.monotonic()
    r = p.rpc(118, struct.pack("<IQI", 2, (i % 256) * 4096, 4096) + data)
    if struct.unpack("<I", r[:4])[0] != 4096:
        sys.exit("9P: a short write")
    samples.append((t, time.monotonic()))
    i += 1
for _ in range(300):  # lays out the file's 1 MiB; not counted
    one()
samples.clear()
t = time.monotonic()
while time.monotonic() - t < base:
    one()
d = session()
run(d, "pwd")
span = []
th = threading.Thread(target=lambda: span.append(timed(d, delete)))
ds = time.monotonic()
th.start()
while th.is_alive():
    one()
de = time.monotonic()
th.join()
if not span or "deleted successfully" not in span[0][1]:
    sys.exit("session: the deletion failed")
t = time.monotonic()
while time.monotonic() - t < base:
    one()
during = [e - s for s, e in samples if e > ds and s < de]
without = [e - s for s, e in samples if e <= ds or s >= de]
if not during:
    sys.exit("session: no write overlapped the deletion")
md, mw = statistics.median(during), statistics.median(without)
print(f"{span[0][0]:.3f} {mw * 1e3:.3f} {len(without)} {md * 1e3:.3f} {len(during)} {md / mw:.2f}"
      f" {max(e - s for s, e in samples if e > ds and s < de) * 1e3:.1f}")
PY

load0=$(uptime | sed 's/.*load average: //')
start=$(date -u '+%Y-%m-%d %H:%M UTC')
echo "scratch: $dir ($(findmnt -n -o FSTYPE,SOURCE -T "$dir" | tr -s ' '))" >&2
head -c 1M /dev/urandom >"$dir/in1.bin"
head -c 1M /dev/urandom >"$dir/in2.bin"
results=()
lat=""

for S in $sizes; do
  # KOLM: a fresh store of its own.
  k="$dir/kolm$S"
  log="$dir/kolmd$S.log"
  sock="$k/sock"
  # shellcheck disable=SC2034 # read by wait_for
  WAIT_FOR_LOGS="$log"
  mkdir -p "$k"
  KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$k" --port9pext 0 --port9pint 0 \
    -s "$sock" >"$log" 2>&1 &
  kolm_pid=$!
  kolm_up() { grep -q 'PROXY: external 9P server up on tcp port' "$log" && [ -S "$sock" ] &&
    "$build/kolmtool" -s "$sock" -c lsuuid >/dev/null 2>&1; }
  wait_for "kolmd's start" kolm_up
  port9p=$(sed -n 's/.*PROXY: external 9P server up on tcp port \([0-9]*\).*/\1/p' "$log" |
    head -n 1)
  rootuuid=$(cat "$k/store-uuid")
  store="$k/$rootuuid"
  vol=$(kt -c "createvolume -n=v" | sed -n 's/^New volume \([0-9a-f-]*\) created.*/\1/p')
  [ -n "$vol" ] || { echo "createvolume gave no volume"; exit 1; }
  kt -c "setvolume $rootuuid:$vol" >/dev/null
  # The inputs must lie under the store directory.
  cp "$dir/in1.bin" "$dir/in2.bin" "$k/"
  t0=$(now)
  fill "$S" "$k/in1.bin" new
  t1=$(now)
  kt -c "snapshotvolume -n=s1" >/dev/null
  t2=$(now)
  fill "$S" "$k/in2.bin"
  t3=$(now)
  kt -c "snapshotvolume -n=s2" >/dev/null
  echo "size $S MiB: KOLM wrote it in $(secs "$t0" "$t1") s (creates + writes), overwrote it in" \
    "$(secs "$t2" "$t3") s" >&2
  sync
  before=$(alloc_bytes "$store")
  t0=$(now)
  ksec=$(python3 "$dir/session.py" time "$build/kolmtool" "$sock" \
    "deletesnapshot $rootuuid:$vol~1")
  read -r kmsec kfreed < <(snapdel_line 1) || true
  [ "${kfreed:-}" = $((S * 256)) ] ||
    { echo "blksFreed=${kfreed:-none}, not $((S * 256)) (S MiB in 4 KiB blocks)"; exit 1; }
  # The unmapper hands the freed groups back to the file system in passes of its own, a
  # slice of the store's bitmaps every 10 s: watch the store file's allocation for 60 s or
  # until all is back.
  back=0
  last=""
  while :; do
    sleep 0.1
    b=$((before - $(alloc_bytes "$store")))
    el=$(secs "$t0" "$(now)")
    if [ "$b" -gt "$back" ]; then
      back=$b
      last=$el
    fi
    [ "$back" -lt $((S << 20)) ] || break
    awk -v e="$el" 'BEGIN { exit !(e > 60) }' && break
  done
  unmapped="$((back >> 20)) MiB by ${last:-never} s"

  if [ "$S" = "$largest" ]; then
    # A second deletion of S MiB with the write loop beside it: overwrite again, snapshot,
    # delete ~2 (the first overwrite's blocks) while 4 KiB writes go to a live-only file.
    fill "$S" "$k/in1.bin"
    kt -c "snapshotvolume -n=s3" >/dev/null
    sync
    python3 "$dir/session.py" lat "$build/kolmtool" "$sock" "$port9p" "$rootuuid:$vol" \
      "deletesnapshot $rootuuid:$vol~2" 3 >"$dir/lat.out" 2>&1 &
    lat_pid=$!
    wait "$lat_pid" || { cat "$dir/lat.out"; lat_pid=""; exit 1; }
    lat_pid=""
    read -r ldel lwo lnwo ldur lndur lratio lmax <"$dir/lat.out"
    read -r _ lfreed < <(snapdel_line 2) || true
    [ "${lfreed:-}" = $((S * 256)) ] || { echo "~2: blksFreed=${lfreed:-none}"; exit 1; }
    lat="latency of 4 KiB writes to a live file: without a deletion median $lwo ms ($lnwo"
    lat+=" writes), during the deletion of $S MiB ($ldel s) median $ldur ms ($lndur writes,"
    lat+=" longest $lmax ms);"
    lat+=" ratio $lratio (aim: at most 1.5)"
  fi
  stop_kolm
  rm -f "$store"

  # ext4: an image of S MiB and headroom on the same disk.
  esec="-"
  if [ "$peer" = 1 ]; then
    img="$dir/ext4-$S.img"
    mnt="$dir/mnt"
    mkdir -p "$mnt"
    truncate -s $((S + S / 4 + 128))M "$img"
    mkfs.ext4 -q -F -E nodiscard "$img"
    loopdev=$(losetup -f --show "$img")
    mount "$loopdev" "$mnt"
    # A fresh mount trims every group once: do that now, so the timed fstrim has only the
    # freed groups left.
    fstrim "$mnt"
    mkdir "$mnt/d"
    for i in $(seq 1 "$S"); do cp "$dir/in1.bin" "$mnt/d/f$i"; done
    sync
    t0=$(now)
    rm -rf "$mnt/d"
    fstrim "$mnt"
    sync
    t1=$(now)
    esec=$(secs "$t0" "$t1")
    stop_peer
    rm -f "$img"
  fi
  results+=("$S $ksec $kmsec $esec $unmapped")
done
load1=$(uptime | sed 's/.*load average: //')

echo "date: $start; load at start: $load0; at end: $load1"
echo "KOLM: deletesnapshot on an open session, wall clock (SNAPDEL: the daemon's own msec);" \
  "ext4: rm -rf + fstrim + sync"
printf '%-8s %10s %11s %10s %11s %11s %10s  %s\n' MiB "KOLM s" "KOLM MB/s" "ext4 s" "ext4 MB/s" \
  "KOLM/ext4" "SNAPDEL ms" "unmapped within 60 s"
for r in "${results[@]}"; do
  read -r S ks km es um <<<"$r"
  if [ "$es" = - ]; then
    em=-; q=-
  else
    em=$(mbps "$S" "$es"); q=$(ratio "$es" "$ks")
  fi
  printf '%-8s %10s %11s %10s %11s %11s %10s  %s\n' "$S" "$ks" "$(mbps "$S" "$ks")" "$es" "$em" \
    "$q" "$km" "$um"
done
[ "$peer" = 1 ] || echo "ext4 peer skipped: $why"
[ -z "$lat" ] || echo "$lat"
ok=1
