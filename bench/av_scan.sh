#!/usr/bin/env bash
# The anti-virus scan of a volume beside the same files sent to the same ICAP service one
# process at a time by c-icap-client, and beside the engine alone (clamdscan --stream), in
# one run. One clamd (a signature database of our own: a body signature of a test marker and
# the EICAR file's digest) and one c-icap with its virus-scan service (alias "avscan"), both
# started here on a scratch directory and a free loopback port, as the tests' ICAP fixture
# does, and stopped by their ids at the end, also on failure. FILES files (1000), half of
# 4 KiB and half of BIG_KIB KiB (1024), of random bytes in 10 directories; one small file
# holds the marker past the 1024-byte preview, so each side must find exactly one infected
# file. The files are made once in a scratch directory on the disk and, through kolmtool's
# text socket, in the default volume of a fresh store (kolmd from scripts/start-kolmd.sh with
# --enableAVScan and a kolm.settings naming the ICAP server). Timed: `avscan -fullScan` (the
# whole kolmtool run: the scan, its snapshot and the listing of every file), c-icap-client on
# each scratch file in turn (OPTIONS, then RESPMOD with the server's preview), and one
# clamdscan --stream of the list. Then 1% of the files (at least one) rewritten in both with
# new bytes of the same size: `avscan` (a difference scan) against c-icap-client on the
# changed files. Prints files/s and MB/s of each, KOLM over c-icap-client (aim: at least 1.0)
# and over clamdscan (aim: at least 0.5); every verdict is checked.
# Usage: bench/av_scan.sh [build-dir] [--dir scratch-parent]
# (build directory: KOLM_BIN, else build; KOLM_AV_BENCH_FILES and KOLM_AV_BENCH_BIG_KIB give a
# smaller run; scratch parent: /tmp unless it is in memory, then the build directory;
# KOLM_BENCH_KEEP=1 keeps the scratch directory with the logs, which a failed run always
# keeps.)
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
nfiles=${KOLM_AV_BENCH_FILES:-1000}
bigkib=${KOLM_AV_BENCH_BIG_KIB:-1024}
for n in "$nfiles" "$bigkib"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bad number '$n'"; exit 2; }
done
[ "$nfiles" -ge 2 ] || { echo "KOLM_AV_BENCH_FILES must be at least 2"; exit 2; }
build="$(cd "${build:-${KOLM_BIN:-$root/build}}" && pwd)"
for b in "$build/kolmd" "$build/kolmtool"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
clamd=/usr/sbin/clamd
cicap=/usr/bin/c-icap
modules=/usr/lib/x86_64-linux-gnu/c_icap
for p in "$clamd" "$cicap" "$(command -v c-icap-client || echo c-icap-client)" \
  "$(command -v clamdscan || echo clamdscan)" "$(command -v python3 || echo python3)"; do
  [ -x "$p" ] || { echo "$p is missing: bash scripts/install-deps.sh"; exit 1; }
done
for m in clamd_mod.so virus_scan.so srv_echo.so; do
  [ -r "$modules/$m" ] || { echo "$modules/$m is missing: bash scripts/install-deps.sh"; exit 1; }
done
parent=$(scratch_parent "$parent" "$build") || exit 1

dir="$(mktemp -d "$parent/kolm-bench-av-XXXXXX")"
# The ICAP side apart, under a short path: clamd's socket must fit a Unix address.
icap="$(mktemp -d /tmp/kolm-avb-XXXXXX)"
pids=()
ok=0
cleanup() {
  stop_all
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir" "$icap"
  else
    # The logs stay; the store and the files go.
    [ -f "$dir/kolm/store-uuid" ] && rm -f "$dir/kolm/$(cat "$dir/kolm/store-uuid")"
    rm -rf "$dir/kolm/src"
    echo "logs kept in $dir and $icap" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
plain() { sed 's/\x1b\[[0-9;]*m//g'; }

# kolmtool on the store's socket; fails unless every command answered success; prints the
# answers.
kt() {  # args...
  local out
  out=$("$build/kolmtool" -s "$sock" "$@" 2>&1 | plain) || true
  if ! grep -q 'Server command status:' <<<"$out" ||
    grep 'Server command status:' <<<"$out" | grep -qv 'status: 0x0 '; then
    echo "kolmtool ${1:-} ${2:-} ... failed:" >&2
    grep -v '^kolm> ' <<<"$out" | tail -n 5 >&2
    return 1
  fi
  printf '%s\n' "$out"
}
# Runs the commands of a file, 256 to a kolmtool run.
kt_file() {  # file
  local args=() line
  while IFS= read -r line; do
    args+=(-c "$line")
    if [ "${#args[@]}" -ge 512 ]; then
      kt "${args[@]}" >/dev/null
      args=()
    fi
  done <"$1"
  [ "${#args[@]}" = 0 ] || kt "${args[@]}" >/dev/null
}

# The ICAP server: the same database and configurations as the tests' fixture.
marker=KOLM-AV-TEST-MARKER-7f3a9c
mkdir -p "$icap/db" "$icap/tmp"
printf 'KOLM.Test.Marker:0:*:%s\n' "$(printf '%s' "$marker" | od -An -tx1 | tr -d ' \n')" \
  >"$icap/db/kolm.ndb"
echo "44d88612fea8a8f36de82e1278abb02f:68:KOLM.Test.EICAR" >"$icap/db/kolm.hdb"
cat >"$icap/clamd.conf" <<EOF
Foreground yes
LocalSocket $icap/clamd.sock
DatabaseDirectory $icap/db
LogFile $icap/clamd.log
TemporaryDirectory $icap/tmp
EOF
WAIT_FOR_LOGS="$icap/clamd.out $icap/clamd.log"
"$clamd" --config-file="$icap/clamd.conf" </dev/null >"$icap/clamd.out" 2>&1 &
pids+=($!)
clamd_up() { clamdscan --config-file="$icap/clamd.conf" --ping 1 >/dev/null 2>&1; }
wait_for "clamd's start" clamd_up
icap_port=""
for _ in 1 2 3 4 5; do
  icap_port=$(free_port)
  cat >"$icap/c-icap.conf" <<EOF
PidFile $icap/c-icap.pid
CommandsSocket $icap/c-icap.ctl
Timeout 60
StartServers 1
MaxServers 1
MinSpareThreads 2
MaxSpareThreads 8
ThreadsPerChild 8
Port 127.0.0.1:$icap_port
TmpDir $icap/tmp
ServerLog $icap/server.log
AccessLog $icap/access.log
DebugLevel 1
ModulesDir $modules
ServicesDir $modules
TemplateDir /usr/share/c_icap/templates/
LoadMagicFile /etc/c-icap/c-icap.magic
Module common clamd_mod.so
clamd_mod.ClamdSocket $icap/clamd.sock
Service antivirus_module virus_scan.so
ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.DefaultEngine clamd
Service echo srv_echo.so
EOF
  "$cicap" -N -D -f "$icap/c-icap.conf" </dev/null >>"$icap/c-icap.out" 2>&1 &
  pids+=($!)
  icap_pid=$!
  # The port was free when picked: only our c-icap listening on it counts.
  ours() { ss -ltnpH "sport = :$icap_port" 2>/dev/null | grep -q "pid=$icap_pid,"; }
  for _ in $(seq 1 400); do
    ours && break
    kill -0 "$icap_pid" 2>/dev/null || break
    sleep 0.05
  done
  ours && break
  icap_port=""
done
[ -n "$icap_port" ] || { echo "c-icap did not start"; tail -n 20 "$icap"/c-icap.out; exit 1; }
icap_up() { c-icap-client -i 127.0.0.1 -p "$icap_port" -s avscan 2>&1 | grep -q 'ICAP/1.0 200'; }
wait_for "c-icap's answer to OPTIONS" icap_up

# The store, with the scanner naming that server.
k="$dir/kolm"
sock="$k/sock"
log="$dir/kolmd.log"
mkdir -p "$k"
printf 'icapServerAddress=127.0.0.1\nicapServerPort=%s\nicapServiceName=avscan\n' "$icap_port" \
  >"$k/kolm.settings"
# shellcheck disable=SC2034 # read by wait_for
WAIT_FOR_LOGS="$log"
KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$k" --port9pext 0 --port9pint 0 \
  -s "$sock" --enableAVScan >"$log" 2>&1 &
pids+=($!)
kolmd_up() { [ -S "$sock" ] && "$build/kolmtool" -s "$sock" -c lsuuid >/dev/null 2>&1; }
wait_for "kolmd's start" kolmd_up

# The files, and the kolmtool commands that make them in the volume.
#   make SRC N BIGKIB CMDS LIST: the files under SRC, their paths into LIST.
#   change SRC CMDS LIST: 1% of the files (at least one, never the marked one) rewritten with
#     new bytes of the same size; the commands into CMDS, their paths into LIST.
cat >"$dir/files.py" <<'PY'
import os, random, sys
mode, src, marker = sys.argv[1], sys.argv[2], sys.argv[3].encode()
rnd = random.Random(7 if mode == "make" else 11)
SMALL = 4096
def names(n):
    return [f"d{i % 10}/f{i}.bin" for i in range(n)]
if mode == "make":
    n, big, cmds, lst = int(sys.argv[4]), int(sys.argv[5]) * 1024, sys.argv[6], sys.argv[7]
    out = []
    for d in range(min(n, 10)):
        os.makedirs(f"{src}/d{d}", exist_ok=True)
        out += [f"mkdir d{d}", f"cd d{d}"]
        for i in range(d, n, 10):
            data = bytearray(rnd.randbytes(SMALL if i % 2 == 0 else big))
            if i == 0:
                data[2000:2000 + len(marker)] = marker  # past the preview
            with open(f"{src}/d{d}/f{i}.bin", "wb") as f:
                f.write(data)
            out += [f"touch f{i}.bin", f"write f{i}.bin -inputFile={src}/d{d}/f{i}.bin -q"]
        out.append("cd ..")
else:
    cmds, lst = sys.argv[4], sys.argv[5]
    all_ = names(sum(len(os.listdir(f"{src}/{d}")) for d in os.listdir(src)))
    pick = sorted(rnd.sample(all_[1:], max(1, len(all_) // 100)))
    out = []
    for p in pick:
        n = os.path.getsize(f"{src}/{p}")
        with open(f"{src}/{p}", "wb") as f:
            f.write(rnd.randbytes(n))
        d, name = p.split("/")
        out += [f"cd {d}", f"write {name} -inputFile={src}/{p} -q", "cd .."]
with open(cmds, "w") as f:
    f.write("\n".join(out) + "\n")
with open(lst, "w") as f:
    f.write("\n".join(f"{src}/{p}" for p in (names(n) if mode == "make" else pick)) + "\n")
PY

echo "scratch: $dir ($(findmnt -n -o FSTYPE,SOURCE -T "$dir" | tr -s ' ')), ICAP in $icap" >&2
load0=$(uptime | sed 's/.*load average: //')
start=$(date -u '+%Y-%m-%d %H:%M UTC')

# The inputs of `write -inputFile` lie under the store's directory.
src="$k/src"
mkdir -p "$src"
t0=$(now)
python3 "$dir/files.py" make "$src" "$marker" "$nfiles" "$bigkib" "$dir/make.cmds" "$dir/all.list"
t1=$(now)
kt_file "$dir/make.cmds"
t2=$(now)
nbytes=$(du -sb --apparent-size "$src" | cut -f 1)
echo "files: $nfiles, $nbytes bytes; made locally in $(secs "$t0" "$t1") s, in the volume in" \
  "$(secs "$t1" "$t2") s" >&2

# KOLM: prints "seconds clean infected" of an avscan run, its listing into FILE.
kolm_scan() {  # file args...
  local out=$1 a b
  shift
  sync
  a=$(now)
  kt -c "avscan $*" >"$out"
  b=$(now)
  echo "$(secs "$a" "$b") $(grep -c 'fileAVStatus=NOT INFECTED)' "$out") $(grep -c \
    'fileAVStatus=INFECTED)' "$out")"
}
# c-icap-client on each file of LIST in turn: prints "seconds clean infected".
cicap_scan() {  # list out
  local a b f
  : >"$2"
  sync
  a=$(now)
  while IFS= read -r f; do
    # The headers go to the standard error; a changed body (the block page) to the output.
    c-icap-client -i 127.0.0.1 -p "$icap_port" -s avscan -f "$f" -v 2>>"$2" >/dev/null ||
      echo "c-icap-client failed on $f" >>"$2"
  done <"$1"
  b=$(now)
  echo "$(secs "$a" "$b") $(grep -c '^[[:space:]]*ICAP/1.0 204 ' "$2")" \
    "$(grep -ci '^[[:space:]]*X-Infection-Found: ' "$2")"
}
# clamdscan --stream of the files of LIST: prints "seconds clean infected".
clamd_scan() {  # list out
  local a b
  sync
  a=$(now)
  clamdscan --config-file="$icap/clamd.conf" --stream --no-summary -f "$1" >"$2" 2>&1 || true
  b=$(now)
  echo "$(secs "$a" "$b") $(grep -c ': OK$' "$2") $(grep -c ' FOUND$' "$2")"
}

# The mean milliseconds of the scanner's exchanges with the ICAP server since byte FROM of the
# daemon's log, of the even-numbered (4 KiB) and the odd-numbered files: "small big".
exchange_ms() {  # from
  tail -c +"$(($1 + 1))" "$log" | python3 -c '
import datetime, re, sys
def at(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%dT%H:%M:%S.%f").timestamp()
name, begun, took = None, None, {0: [], 1: []}
for line in sys.stdin:
    if "|AVSCANNER: " not in line:
        continue
    m = re.search(r"fullPath: (?:.*/)?f([0-9]+)\.bin$", line.rstrip())
    if m:
        name = int(m.group(1))
    elif "ICAP client process started." in line:
        begun = at(line)
    elif "ICAP client process finished:" in line and begun is not None and name is not None:
        took[name % 2].append(at(line) - begun)
        begun = None
print(" ".join("%.1f" % (1000 * sum(t) / len(t)) if t else "-" for t in (took[0], took[1])))
'
}
grep -E '/f[0-9]*[02468][.]bin$' "$dir/all.list" >"$dir/small.list"
grep -E '/f[0-9]*[13579][.]bin$' "$dir/all.list" >"$dir/big.list"
nsmall=$(wc -l <"$dir/small.list")
nbig=$(wc -l <"$dir/big.list")
from=$(wc -c <"$log")
read -r kolm_s kolm_ok kolm_bad < <(kolm_scan "$dir/full.out" -fullScan)
read -r kolm_small_ms kolm_big_ms < <(exchange_ms "$from")
# c-icap-client on the small files, then on the big ones.
read -r cs_s cs_ok cs_bad < <(cicap_scan "$dir/small.list" "$dir/cicap-small.out")
read -r cb_s cb_ok cb_bad < <(cicap_scan "$dir/big.list" "$dir/cicap-big.out")
cicap_s=$(awk -v a="$cs_s" -v b="$cb_s" 'BEGIN { printf "%.3f", a + b }')
cicap_ok=$((cs_ok + cb_ok))
cicap_bad=$((cs_bad + cb_bad))
cicap_small_ms=$(awk -v s="$cs_s" -v n="$nsmall" 'BEGIN { printf "%.1f", 1000 * s / n }')
cicap_big_ms=$(awk -v s="$cb_s" -v n="$nbig" 'BEGIN { printf "%.1f", 1000 * s / n }')
read -r clamd_s clamd_ok clamd_bad < <(clamd_scan "$dir/all.list" "$dir/clamd.out")
for side in "KOLM $kolm_ok $kolm_bad" "c-icap-client $cicap_ok $cicap_bad" \
  "clamdscan $clamd_ok $clamd_bad"; do
  read -r name good bad <<<"$side"
  if [ "$good" != $((nfiles - 1)) ] || [ "$bad" != 1 ]; then
    echo "$name judged $good files clean and $bad infected, not $((nfiles - 1)) and 1"
    exit 1
  fi
done

# 1%: the same files rewritten in both; a difference scan against c-icap-client on them.
python3 "$dir/files.py" change "$src" "$marker" "$dir/change.cmds" "$dir/changed.list"
nchanged=$(wc -l <"$dir/changed.list")
cbytes=$(xargs -d '\n' du -cb --apparent-size <"$dir/changed.list" | tail -n 1 | cut -f 1)
kt_file "$dir/change.cmds"
from=$(wc -c <"$log")
read -r dkolm_s dkolm_ok dkolm_bad < <(kolm_scan "$dir/diff.out")
dsent=$(tail -c +"$((from + 1))" "$log" | grep -c '|AVSCANNER: .*objId in DiffScan: ' || true)
read -r dcicap_s dcicap_ok dcicap_bad < <(cicap_scan "$dir/changed.list" "$dir/cicap-diff.out")
if [ "$dkolm_ok" != $((nfiles - 1)) ] || [ "$dkolm_bad" != 1 ] || [ "$dsent" != "$nchanged" ]
then
  echo "the difference scan sent $dsent files and lists $dkolm_ok clean and $dkolm_bad" \
    "infected, not $nchanged, $((nfiles - 1)) and 1"
  exit 1
fi
if [ "$dcicap_ok" != "$nchanged" ] || [ "$dcicap_bad" != 0 ]; then
  echo "c-icap-client judged $dcicap_ok of the $nchanged changed files clean"
  exit 1
fi
snaps=$(kt -c "lsvol -s" | grep -c '^   ~[1-9][0-9]* ' || true)
load1=$(uptime | sed 's/.*load average: //')

rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", n / s; else print "-" }'; }
mbs() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", n / s / 1e6; else print "-" }'; }
row() {  # label files bytes seconds kolm-seconds
  printf '%-32s %8s %9s %8s %9s\n' "$1" "$4" "$(rate "$2" "$4")" "$(mbs "$3" "$4")" \
    "$([ -n "${5:-}" ] && ratio "$4" "$5" || echo)"
}
echo "date: $start; load at start: $load0; at end: $load1"
echo "files: $nfiles ($((nfiles - nfiles / 2)) of 4 KiB, $((nfiles / 2)) of $bigkib KiB)," \
  "$nbytes bytes; 1%: $nchanged files, $cbytes bytes; scan snapshots left: $snaps"
printf '%-32s %8s %9s %8s %9s\n' scan seconds files/s MB/s "peer/KOLM"
row "KOLM avscan -fullScan" "$nfiles" "$nbytes" "$kolm_s"
row "c-icap-client, each file" "$nfiles" "$nbytes" "$cicap_s" "$kolm_s"
row "clamdscan --stream" "$nfiles" "$nbytes" "$clamd_s" "$kolm_s"
row "KOLM avscan, 1% changed" "$nchanged" "$cbytes" "$dkolm_s"
row "c-icap-client, the 1%" "$nchanged" "$cbytes" "$dcicap_s" "$dkolm_s"
echo "per file: KOLM's exchange with the ICAP server $kolm_small_ms ms a 4 KiB file," \
  "$kolm_big_ms ms a $bigkib KiB file; c-icap-client (a process each) $cicap_small_ms ms," \
  "$cicap_big_ms ms"
echo "(peer/KOLM: the peer's seconds over KOLM's, KOLM's rate over the peer's. Aim: at least" \
  "1.0 over c-icap-client, at least 0.5 over clamdscan)"
[ "$snaps" = 1 ] || { echo "$snaps scan snapshots left, not 1"; exit 1; }
ok=1
