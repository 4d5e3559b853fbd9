#!/usr/bin/env bash
# The difference of two snapshots read through 9P beside rsync comparing the
# same two trees on the local file system, in one run. KOLM: a fresh store
# (scripts/start-kolmd.sh, ports of the system's choosing read from the
# daemon's log), FILES files of 64 bytes in DIRS directories made through 9P
# on the proxy (16 connections at once, each sending rounds of independent
# requests), snapshot s1; then 1% of the files changed, snapshot s2; then
# every file changed, snapshot s3. A change of a file is, in turn, a write at
# its end, its removal, a rename into the next directory, or a new file
# beside it. Each difference (s1 to s2, s2 to s3) is read whole after
# enable-diff-file: a loop of diodcat through the proxy, a page per run
# (msize MSIZE, by default the proxy's largest), each next name built from
# the last line's position, up to the page that ends "EOF". The peer: the
# same trees as directories on the same disk, the state before and after
# each round kept by `cp -a` (times kept, so that unchanged files compare
# equal), compared by `rsync -an --delete --itemize-changes A/ B/`. Prints
# for both rounds the lines and seconds of both and rsync's time over KOLM's
# (aim: at least 1.0 at 1%; reported at 100%).
# Usage: bench/snap_diff.sh [build-dir] [--files 100000] [--dirs 100] [--msize 65536]
#                           [--dir scratch-parent]
# (scratch parent: /tmp unless it is in memory, then the build directory;
# KOLM_BENCH_KEEP=1 keeps the scratch directory with the logs, which a failed
# run always keeps.)
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build=""
files=100000
dirs=100
msize=65536
parent=""
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --dirs) dirs=$2; shift 2 ;;
    --msize) msize=$2; shift 2 ;;
    --dir) parent=$2; shift 2 ;;
    -*) echo "usage: $0 [build-dir] [--files N] [--dirs N] [--msize N] [--dir scratch-parent]"
      exit 2 ;;
    *) build=$1; shift ;;
  esac
done
for n in "$files" "$dirs" "$msize"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bad number '$n'"; exit 2; }
done
build="$(cd "${build:-$root/build}" && pwd)"
for b in "$build/kolmd" "$build/kolmtool"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
for p in diodcat rsync python3; do
  command -v "$p" >/dev/null || { echo "$p is missing: bash scripts/install-deps.sh"; exit 1; }
done
parent=$(scratch_parent "$parent" "$build") || exit 1

dir="$(mktemp -d "$parent/kolm-bench-snapdiff-XXXXXX")"
kolm_pid=""
ok=0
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
cleanup() {
  stop_kolm
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir"
  else
    # The logs stay; the store and the trees go.
    [ -f "$dir/kolm/store-uuid" ] && rm -f "$dir/kolm/$(cat "$dir/kolm/store-uuid")"
    rm -rf "$dir/local"
    echo "logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The changes, made the same way in the volume, through 9P on the proxy's port (9P2000.L,
# a connection per worker, WORKERS workers on their own directories, each sending its
# requests in rounds of up to 128 independent ones), and in the local tree.
#   populate PORT ANAME LOCAL DIRS FILES: files f0.. of 64 bytes in each directory d0..
#     (which the caller made).
#   change PORT ANAME LOCAL DIRS ROUND EVERY: every EVERY-th file (in name order) changed:
#     the changes take turns at a write of 32 bytes at its end, its removal, a rename into
#     the next directory, a new file of 64 bytes beside it.
#   Each prints the 9P requests sent and their seconds.
cat >"$dir/changes.py" <<'PY'
import multiprocessing, os, socket, struct, sys, time
mode, port, aname, local, ndirs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], \
    int(sys.argv[5])
WORKERS = 16
BATCH = 128
DATA = b"x" * 64
MORE = b"y" * 32
TLOPEN, TLCREATE, TWALK, TWRITE, TCLUNK, TUNLINKAT, TRENAMEAT = 12, 14, 110, 118, 120, 76, 74

def text(t):
    b = t.encode()
    return struct.pack("<H", len(b)) + b

class P9:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.sent = 0
        self.rounds([[(100, struct.pack("<I", 65536) + text("9P2000.L"))]], tag=0xFFFF)
        self.rounds([[(104, struct.pack("<II", 1, 0xFFFFFFFF) + text("root") + text(aname) +
                       struct.pack("<I", 0))]])
    def answer(self):
        while True:
            if len(self.buf) >= 7:
                size = struct.unpack("<I", self.buf[:4])[0]
                if len(self.buf) >= size:
                    f, self.buf = self.buf[:size], self.buf[size:]
                    _, typ, tag = struct.unpack("<IBH", f[:7])
                    return typ, tag, f[7:]
            c = self.s.recv(1 << 20)
            if not c:
                sys.exit("9P: the connection closed")
            self.buf += c
    # Runs chains of requests: step k of every chain goes out in one round, its answers
    # awaited before step k + 1.
    def rounds(self, chains, tag=None):
        for k in range(max(len(c) for c in chains)):
            step = [(i, c[k]) for i, c in enumerate(chains) if k < len(c)]
            self.s.sendall(b"".join(struct.pack("<IBH", 7 + len(b), t, tag if tag else i) + b
                                    for i, (t, b) in step))
            self.sent += len(step)
            for _ in step:
                typ, got, body = self.answer()
                if typ == 7:
                    i = 0 if tag else got
                    sys.exit(f"9P: request {chains[i][k][0]}: errno "
                             f"{struct.unpack('<I', body[:4])[0]}")
    def dirs(self, ds):
        self.rounds([[(TWALK, struct.pack("<IIH", 1, 1000 + d, 1) + text(f"d{d}"))] for d in ds])

def create(d, name, fid):
    return [(TWALK, struct.pack("<IIH", 1000 + d, fid, 0)),
            (TLCREATE, struct.pack("<I", fid) + text(name) + struct.pack("<III", 0o1101, 0o644, 0)),
            (TWRITE, struct.pack("<IQI", fid, 0, len(DATA)) + DATA),
            (TCLUNK, struct.pack("<I", fid))]

def run(jobs):  # [(dir, kind, name, argument)] of one worker
    p = P9()
    p.dirs(sorted({d for d, _, _, _ in jobs} | {(d + 1) % ndirs for d, _, _, _ in jobs}))
    for at in range(0, len(jobs), BATCH):
        chains = []
        for slot, (d, kind, f, arg) in enumerate(jobs[at:at + BATCH]):
            fid = 10 + slot
            path = f"{local}/d{d}/{f}"
            if kind == "new":
                chains.append(create(d, f, fid))
                with open(path, "wb") as out:
                    out.write(DATA)
            elif kind == "write":
                size = os.path.getsize(path)
                chains.append([(TWALK, struct.pack("<IIH", 1000 + d, fid, 1) + text(f)),
                               (TLOPEN, struct.pack("<II", fid, 1)),
                               (TWRITE, struct.pack("<IQI", fid, size, len(MORE)) + MORE),
                               (TCLUNK, struct.pack("<I", fid))])
                with open(path, "ab") as out:
                    out.write(MORE)
            elif kind == "remove":
                chains.append([(TUNLINKAT, struct.pack("<I", 1000 + d) + text(f) +
                                struct.pack("<I", 0))])
                os.unlink(path)
            else:
                e = (d + 1) % ndirs
                chains.append([(TRENAMEAT, struct.pack("<I", 1000 + d) + text(f) +
                                struct.pack("<I", 1000 + e) + text(arg))])
                os.rename(path, f"{local}/d{e}/{arg}")
        p.rounds(chains)
    return p.sent

jobs = []
if mode == "populate":
    per = int(sys.argv[6]) // ndirs
    for d in range(ndirs):
        os.makedirs(f"{local}/d{d}")
        jobs += [(d, "new", f"f{i}", None) for i in range(per)]
else:
    rnd, every = sys.argv[6], int(sys.argv[7])
    listing = [(d, f) for d in range(ndirs)
               for f in sorted(os.listdir(f"{local}/d{d}"), key=lambda n: (len(n), n))]
    kinds = ["write", "remove", "rename", "new"]
    for n, (d, f) in enumerate(listing[::every]):
        kind = kinds[n % 4]
        jobs.append((d, kind, f"{f}n{rnd}" if kind == "new" else f, f"{f}r{rnd}"))
# Each worker its own directories.
parts = [[j for j in jobs if j[0] % WORKERS == w] for w in range(WORKERS)]
t = time.monotonic()
with multiprocessing.Pool(WORKERS) as pool:
    sent = sum(pool.map(run, [p for p in parts if p]))
print(f"{sent} {time.monotonic() - t:.1f}")
PY

echo "scratch: $dir ($(findmnt -n -o FSTYPE,SOURCE -T "$dir" | tr -s ' '))" >&2
load0=$(uptime | sed 's/.*load average: //')
start=$(date -u '+%Y-%m-%d %H:%M UTC')
k="$dir/kolm"
log="$dir/kolmd.log"
sock="$k/sock"
loc="$dir/local"
mkdir -p "$k" "$loc/live"
# shellcheck disable=SC2034 # read by wait_for
WAIT_FOR_LOGS="$log"
KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$k" --port9pext 0 --port9pint 0 \
  -s "$sock" >"$log" 2>&1 &
kolm_pid=$!
kolm_up() { [ -n "$(logged_port "$log" "PROXY: external 9P server up on tcp port")" ] &&
  [ -S "$sock" ] && "$build/kolmtool" -s "$sock" -c lsuuid >/dev/null 2>&1; }
wait_for "kolmd's start" kolm_up
port=$(logged_port "$log" "PROXY: external 9P server up on tcp port")
aname="$(cat "$k/store-uuid"):default"
tool() {  # commands...; fails unless each answered status 0
  local args=() out
  for c in "$@"; do args+=(-c "$c"); done
  out=$("$build/kolmtool" -s "$sock" "${args[@]}" 2>&1 | sed 's/\x1b\[[0-9;]*m//g') || true
  if [ "$(grep -c 'Server command status: 0x0 ' <<<"$out")" != "$#" ]; then
    echo "kolmtool $* failed:" >&2
    tail -n 5 <<<"$out" >&2
    return 1
  fi
}
changes() {  # mode args...: the python helper; prints "requests seconds"
  python3 "$dir/changes.py" "$1" "$port" "$aname" "$loc/live" "$dirs" "${@:2}"
}

mkdirs="mkdir"
for d in $(seq 0 $((dirs - 1))); do mkdirs+=" d$d"; done
tool "pwd" "$mkdirs"
read -r n t < <(changes populate "$files")
echo "populated: $files files in $dirs directories, $n 9P requests in $t s" >&2
tool "snapshotvolume -n=s1" "enable-diff-file"
cp -a "$loc/live" "$loc/s1"

# Reads the difference from..to page by page; prints "lines seconds pages" (the lines
# without the two staging lines and the trailers).
read_diff() {  # from to
  local t0 t1 name=".kolm/snapshot/$1^$2^0" n=0 pos last lines=0
  rm -f "$dir"/page.*
  t0=$(now)
  while :; do
    diodcat -m "$msize" -s "127.0.0.1:$port" -a "$aname" "$name" >"$dir/page.$n"
    last=$(tail -n 1 "$dir/page.$n")
    [ "$last" = "$(printf '513\t0\tEOF')" ] && break
    [ "$last" = "$(printf '513\t0\tEOB')" ] || { echo "page $n ends '$last'" >&2; exit 1; }
    pos=$(tail -n 2 "$dir/page.$n" | head -n 1 | cut -f 2)
    name=".kolm/snapshot/$1^$2^$pos"
    n=$((n + 1))
  done
  t1=$(now)
  lines=$(cat "$dir"/page.* | grep -cv $'^-\?513\t0\t')
  echo "$lines $(secs "$t0" "$t1") $((n + 1))"
}
# rsync's view of the same two trees: "lines seconds".
compare() {  # from to
  local t0 t1
  sync
  t0=$(now)
  rsync -an --delete --itemize-changes "$loc/$1/" "$loc/$2/" >"$dir/rsync.out"
  t1=$(now)
  echo "$(wc -l <"$dir/rsync.out") $(secs "$t0" "$t1")"
}

rows=()
round=1
for plan in "1% 100 s1 s2" "100% 1 s2 s3"; do
  read -r label every from to <<<"$plan"
  read -r n t < <(changes change "$round" "$every")
  echo "$label changed: $n 9P requests in $t s" >&2
  tool "snapshotvolume -n=$to"
  cp -a "$loc/live" "$loc/$to"
  read -r klines ksecs kpages < <(read_diff "$from" "$to")
  read -r rlines rsecs < <(compare "$from" "$to")
  rows+=("$label $klines $ksecs $kpages $rlines $rsecs")
  round=$((round + 1))
done
load1=$(uptime | sed 's/.*load average: //')

echo "date: $start; load at start: $load0; at end: $load1"
echo "$files files in $dirs directories; KOLM: the difference through 9P (diodcat, msize" \
  "$msize, a page per run); rsync -an --delete --itemize-changes of the same trees"
printf '%-8s %11s %9s %7s %12s %9s %12s\n' changed "KOLM lines" "KOLM s" pages "rsync lines" \
  "rsync s" "rsync/KOLM"
for r in "${rows[@]}"; do
  read -r label kl ks kp rl rs <<<"$r"
  printf '%-8s %11s %9s %7s %12s %9s %12s\n' "$label" "$kl" "$ks" "$kp" "$rl" "$rs" \
    "$(ratio "$rs" "$ks")"
done
echo "(aim: rsync/KOLM at least 1.0 at 1%)"
ok=1
