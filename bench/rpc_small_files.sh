#!/usr/bin/env bash
# Reading every small file of a directory whole: the server's "listsmallfile" JSON request in
# pages over kolmd's "-rpc" control socket beside the same files read over 9P through the
# proxy (bench_p9_load readfiles: TWALK, TLOPEN, TREADs of the most a 64 KiB frame carries
# until a short one, TCLUNK, one file after another on one connection), in one run. One kolmd
# (scripts/start-kolmd.sh) on a fresh store in a scratch directory on the disk, its proxy on a
# free port, stopped at the end, also on failure. Rows: FILES (1000) files of 1 KiB, and
# BIG_FILES (100) of 16 KiB, each row its own directory "d<KiB>" of the default volume, made
# with kolmtool from local copies; the bytes are random ASCII letters and digits, since the
# reply carries a file's bytes as a JSON text. The RPC client is a python3 program that sends
# a page's request on a new connection each (the socket answers one request and closes),
# parses the reply and asks for the next page at its "next_offset" until a reply has none.
# After one read by each side that is not counted, both take turns, ROUNDS (3) rounds per row;
# each read's bytes are compared (untimed) with the local copies: every file once, byte for
# byte. Prints per row the median files/s of each
# side, RPC / 9P (aim: at least 2.0), the pages per RPC read and the milliseconds of a page
# and of a 9P file, the median time of one "getquota" exchange (what any one request costs),
# the date and the load at the start and the end.
# Usage: bench/rpc_small_files.sh [build-dir] [--dir scratch-parent] [--rounds N]
# (build directory: KOLM_BIN, else build; KOLM_RPC_BENCH_FILES and KOLM_RPC_BENCH_BIG_FILES
# give other counts; scratch parent: /tmp unless it is in memory, then the build directory;
# KOLM_BENCH_KEEP=1 keeps the scratch directory with the logs, which a failed run always
# keeps.)
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: $0 [build-dir] [--dir scratch-parent] [--rounds N]"
build=""
parent=""
rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) parent=$2; shift 2 ;;
    --dir=*) parent=${1#*=}; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --rounds=*) rounds=${1#*=}; shift ;;
    -*) echo "$usage"; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
nsmall=${KOLM_RPC_BENCH_FILES:-1000}
nbig=${KOLM_RPC_BENCH_BIG_FILES:-100}
for n in "$nsmall" "$nbig" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bad number '$n'"; exit 2; }
done
build="$(cd "${build:-${KOLM_BIN:-$root/build}}" && pwd)"
load="$build/bench/bench_p9_load"
for b in "$build/kolmd" "$build/kolmtool" "$load"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
command -v python3 >/dev/null || { echo "python3 is missing"; exit 1; }
parent=$(scratch_parent "$parent" "$build") || exit 1

dir="$(mktemp -d "$parent/kolm-bench-rpc-XXXXXX")"
pids=()
ok=0
cleanup() {
  stop_all
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir"
  else
    # The logs stay; the store and the files go.
    [ -f "$dir/kolm/store-uuid" ] && rm -f "$dir/kolm/$(cat "$dir/kolm/store-uuid")"
    rm -rf "$dir/kolm/src"
    echo "logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

plain() { sed 's/\x1b\[[0-9;]*m//g'; }
# kolmtool on the store's socket; fails unless every command answered success.
kt() {  # args...
  local out
  out=$("$build/kolmtool" -s "$sock" "$@" 2>&1 | plain) || true
  if ! grep -q 'Server command status:' <<<"$out" ||
    grep 'Server command status:' <<<"$out" | grep -qv 'status: 0x0 '; then
    echo "kolmtool ${1:-} ${2:-} ... failed:" >&2
    grep -v '^kolm> ' <<<"$out" | tail -n 5 >&2
    return 1
  fi
}
# Runs the commands of a file, 256 to a kolmtool run.
kt_file() {  # file
  local args=() line
  while IFS= read -r line; do
    args+=(-c "$line")
    if [ "${#args[@]}" -ge 512 ]; then
      kt "${args[@]}"
      args=()
    fi
  done <"$1"
  [ "${#args[@]}" = 0 ] || kt "${args[@]}"
}

k="$dir/kolm"
sock="$k/sock"
log="$dir/kolmd.log"
mkdir -p "$k"
# shellcheck disable=SC2034 # read by wait_for
WAIT_FOR_LOGS="$log"
KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$k" --port9pext 0 --port9pint 0 \
  -s "$sock" >"$log" 2>&1 &
pids+=($!)
kolmd_up() {
  [ -n "$(logged_port "$log" "PROXY: external 9P server up on tcp port")" ] && [ -S "$sock" ] &&
    [ -S "$sock-rpc" ] && "$build/kolmtool" -s "$sock" -c lsuuid >/dev/null 2>&1
}
wait_for "kolmd's start" kolmd_up
port=$(logged_port "$log" "PROXY: external 9P server up on tcp port")
uuid=$(cat "$k/store-uuid")

# The files of a row, locally under SRC/d<KiB> and by kolmtool commands in the volume's
# directory of that name (the inputs of `write -inputFile` lie under the store's directory).
cat >"$dir/files.py" <<'PY'
import random, os, string, sys
src, n, kib, cmds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rnd = random.Random(kib)
chars = (string.ascii_letters + string.digits).encode()
d = f"d{kib}"
os.makedirs(f"{src}/{d}")
out = [f"mkdir {d}", f"cd {d}"]
for i in range(n):
    with open(f"{src}/{d}/f{i}", "wb") as f:
        f.write(bytes(rnd.choices(chars, k=kib * 1024)))
    out += [f"touch f{i}", f"write f{i} -inputFile={src}/{d}/f{i} -q"]
out.append("cd ..")
with open(cmds, "w") as f:
    f.write("\n".join(out) + "\n")
PY

# The RPC client: every page of listsmallfile of DIR, one connection each; then, untimed, the
# files listed against the N local copies under SRC. Prints "seconds files pages".
cat >"$dir/rpc_read.py" <<'PY'
import json, os, socket, sys, time
path, uuid, dirname, n, src = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

def exchange(request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(json.dumps(request).encode() + b"\x1e")
    parts = []
    while True:
        b = s.recv(1 << 17)
        if not b:
            break
        parts.append(b)
        if b.endswith(b"\x1e"):
            break
    s.close()
    text = b"".join(parts)
    if not text.endswith(b"\x1e"):
        sys.exit(f"a reply without its separator: {text[:200]!r}")
    return json.loads(text[:-1])

files, pages, large = {}, 0, []
request = {"request": "listsmallfile", "rootmcs_uuid": uuid, "version": "1",
           "dir_path": dirname}
start = time.perf_counter()
while True:
    reply = exchange(request)
    pages += 1
    if reply.get("status_code") != "0":
        sys.exit(f"page {pages}: {json.dumps(reply)[:300]}")
    for name, data in reply.get("file_list", {}).items():
        if name in files:
            sys.exit(f"{name} listed twice")
        files[name] = data
    large += reply.get("large_file_list", [])
    if "next_offset" not in reply:
        break
    request["offset"] = reply["next_offset"]
seconds = time.perf_counter() - start
if large:
    sys.exit(f"{len(large)} files listed as large: {large[:5]}")
if sorted(files) != sorted(f"f{i}" for i in range(n)):
    sys.exit(f"{len(files)} files listed, not f0..f{n - 1}")
for name, data in files.items():
    with open(os.path.join(src, name), "rb") as f:
        if data.encode() != f.read():
            sys.exit(f"{name}: the bytes listed differ from the copy")
print(f"{seconds:.6f} {len(files)} {pages}")
PY

# The floor of one request: the median milliseconds of 20 "getquota" exchanges, each on a new
# connection as above.
cat >"$dir/rpc_floor.py" <<'PY'
import json, socket, sys, time
path, uuid = sys.argv[1], sys.argv[2]
took = []
for _ in range(20):
    start = time.perf_counter()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(json.dumps({"request": "getquota", "rootmcs_uuid": uuid}).encode() + b"\x1e")
    text = b""
    while not text.endswith(b"\x1e"):
        b = s.recv(4096)
        if not b:
            break
        text += b
    s.close()
    took.append(time.perf_counter() - start)
    if json.loads(text[:-1]).get("status_code") != "0":
        sys.exit(f"getquota: {text[:200]!r}")
print(f"{sorted(took)[len(took) // 2] * 1000:.2f}")
PY

echo "scratch: $dir ($(findmnt -n -o FSTYPE,SOURCE -T "$dir" | tr -s ' ')), proxy port $port" >&2
load0=$(uptime | sed 's/.*load average: //')
start=$(date -u '+%Y-%m-%d %H:%M UTC')
src="$k/src"
mkdir -p "$src"
rows=("$nsmall 1" "$nbig 16")
for r in "${rows[@]}"; do
  read -r n kib <<<"$r"
  python3 "$dir/files.py" "$src" "$n" "$kib" "$dir/make-$kib.cmds"
  kt_file "$dir/make-$kib.cmds"
done
sync

# One read of a row's files by each side; prints files/s (and the RPC side its pages).
read_rpc() {  # n kib
  local out
  out=$(python3 "$dir/rpc_read.py" "$sock-rpc" "$uuid" "d$2" "$1" "$src/d$2") ||
    { echo "the RPC read of d$2 failed: $out" >&2; return 1; }
  read -r s files pages <<<"$out"
  awk -v n="$files" -v s="$s" -v p="$pages" 'BEGIN { printf "%.1f %d\n", n / s, p }'
}
read_9p() {  # n kib
  local out
  out=$("$load" --dir "d$2" --files "$1" --check "$src/d$2" "$port" "$uuid:default" readfiles 0 \
    1 2>>"$dir/load.log") || { echo "p9_load readfiles of d$2 failed:" >&2; tail -n 5 \
    "$dir/load.log" >&2; return 1; }
  awk '{ print $3 }' <<<"$out"
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

results=()
for r in "${rows[@]}"; do
  read -r n kib <<<"$r"
  rpc=()
  p9=()
  pages=""
  # One read by each side first, checked but not counted: the first read after the writes
  # finds the server's caches cold (a third of the later rate on 9P).
  read_9p "$n" "$kib" >/dev/null
  read_rpc "$n" "$kib" >/dev/null
  for i in $(seq 1 "$rounds"); do
    # The two sides take turns at going first.
    if [ $((i % 2)) = 1 ]; then
      a=$(read_9p "$n" "$kib")
      b=$(read_rpc "$n" "$kib")
    else
      b=$(read_rpc "$n" "$kib")
      a=$(read_9p "$n" "$kib")
    fi
    p9+=("$a")
    read -r f pages <<<"$b"
    rpc+=("$f")
  done
  m_rpc=$(echo "${rpc[*]}" | median)
  m_p9=$(echo "${p9[*]}" | median)
  results+=("$n $kib $m_rpc $m_p9 $pages $(IFS=,; echo "${rpc[*]}") $(IFS=,; echo "${p9[*]}")")
done
floor=$(python3 "$dir/rpc_floor.py" "$sock-rpc" "$uuid")
load1=$(uptime | sed 's/.*load average: //')

echo "date: $start; load at start: $load0; at end: $load1; $rounds rounds a row"
fmt='%-14s %12s %11s %9s %6s %10s %10s  %s\n'
# shellcheck disable=SC2059 # one format for the head and the rows
printf "$fmt" row "RPC files/s" "9P files/s" "RPC / 9P" pages "ms a page" "ms a file" \
  "rounds (RPC; 9P)"
for r in "${results[@]}"; do
  read -r n kib m_rpc m_p9 pages all_rpc all_p9 <<<"$r"
  # shellcheck disable=SC2059
  printf "$fmt" "$n x $kib KiB" "$m_rpc" "$m_p9" "$(ratio "$m_rpc" "$m_p9")" "$pages" \
    "$(awk -v n="$n" -v f="$m_rpc" -v p="$pages" 'BEGIN { printf "%.2f", 1000 * n / f / p }')" \
    "$(awk -v f="$m_p9" 'BEGIN { printf "%.3f", 1000 / f }')" "${all_rpc//,/ }; ${all_p9//,/ }"
done
echo "one getquota exchange (a new connection each, median of 20): $floor ms"
echo "(medians of the rounds; ms a page: the RPC side's, ms a file: the 9P side's; aim: RPC / 9P" \
  "at least 2.0)"
ok=1
