#!/usr/bin/env bash
# A whole tree moved as a clone difference beside tar moving the same tree on the local file
# system, in one run. The tree: ENTRIES entries (10^4), MIB MiB in all (1 GiB), half of it in
# files of 1 MiB, the rest in small files of random sizes (some embedded), directories, hard
# and symbolic links; made once in a scratch directory on the disk and, through kolmtool's
# text socket, in a fresh volume of store A (kolmd from scripts/start-kolmd.sh on its own
# scratch directory, ports of the system's choosing). KOLM, same store: snapshot s0 of the
# empty volume, the tree, snapshot s1; `export` of s0 -> s1 and `import` of the archive into a
# clone of s0, timed together. Across stores: a second kolmd (store B); `export` in A,
# the archive copied out of A by diodcat through A's 9P port, written into a volume of B by
# `kolmtool write -inputFile`, and `import` into a fresh volume of B: the whole path timed.
# The peer: `tar -C A -cf - . | tar -C B -xf -` of the local tree, then `sync` (KOLM's
# sessions commit durably; tar's side is made durable at the end). Then 1% of the files
# rewritten in both, snapshot s2: export s1 -> s2 and import into the clone (and across
# stores into B's volume), against tar of the changed files into B, then `sync`.
# Prints the seconds of each and tar's time over KOLM's (aim: at least 1.0 for the same-store
# path; the path across stores reported). Each import's target is checked against the local
# tree afterwards (listings and a sample of files through 9P) and the store check must pass.
# Usage: bench/export_vs_tar.sh [build-dir] [--dir scratch-parent]
# KOLM_EXPORT_BENCH_MIB (1024) and KOLM_EXPORT_BENCH_ENTRIES (10000) give a smaller tree for a
# quick run. (Scratch parent: /tmp unless it is in memory, then the build directory;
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
mib=${KOLM_EXPORT_BENCH_MIB:-1024}
entries=${KOLM_EXPORT_BENCH_ENTRIES:-10000}
for n in "$mib" "$entries"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bad number '$n'"; exit 2; }
done
[ "$entries" -ge 200 ] || { echo "KOLM_EXPORT_BENCH_ENTRIES must be at least 200"; exit 2; }
build="$(cd "${build:-$root/build}" && pwd)"
for b in "$build/kolmd" "$build/kolmtool"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
for p in diodcat diodls tar python3; do
  command -v "$p" >/dev/null || { echo "$p is missing: bash scripts/install-deps.sh"; exit 1; }
done
parent=$(scratch_parent "$parent" "$build") || exit 1

dir="$(mktemp -d "$parent/kolm-bench-export-XXXXXX")"
pids=()
ok=0
cleanup() {
  stop_all
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir"
  else
    # The logs stay; the stores and the trees go.
    local s
    for s in A B; do
      [ -f "$dir/kolm$s/store-uuid" ] && rm -f "$dir/kolm$s/$(cat "$dir/kolm$s/store-uuid")"
    done
    rm -rf "$dir/kolmA/src" "$dir/kolmB/"*.arc "$dir/tar"
    echo "logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
plain() { sed 's/\x1b\[[0-9;]*m//g'; }

# kolmtool on socket SOCK; fails unless every command answered success; prints the answers.
kt() {  # sock args...
  local sock=$1 out
  shift
  out=$("$build/kolmtool" -s "$sock" "$@" 2>&1 | plain) || true
  if ! grep -q 'Server command status:' <<<"$out" ||
    grep 'Server command status:' <<<"$out" | grep -qv 'status: 0x0 '; then
    echo "kolmtool $* failed:" >&2
    grep -v '^kolm> ' <<<"$out" | tail -n 5 >&2
    return 1
  fi
  printf '%s\n' "$out"
}
# Runs the commands of a file, 256 to a kolmtool run.
kt_file() {  # sock file
  local args=() line
  while IFS= read -r line; do
    args+=(-c "$line")
    if [ "${#args[@]}" -ge 512 ]; then
      kt "$1" "${args[@]}" >/dev/null
      args=()
    fi
  done <"$2"
  [ "${#args[@]}" = 0 ] || kt "$1" "${args[@]}" >/dev/null
}

# Starts kolmd on DIR; sets port_$NAME and sock_$NAME, store_$NAME (the store UUID).
start_store() {  # name
  local k="$dir/kolm$1" log="$dir/kolmd$1.log" sock="$dir/kolm$1/sock" p
  mkdir -p "$k"
  # shellcheck disable=SC2034 # read by wait_for
  WAIT_FOR_LOGS="$log"
  KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$k" --port9pext 0 --port9pint 0 \
    -s "$sock" >"$log" 2>&1 &
  pids+=($!)
  up() { [ -n "$(logged_port "$log" "PROXY: external 9P server up on tcp port")" ] &&
    [ -S "$sock" ] && "$build/kolmtool" -s "$sock" -c lsuuid >/dev/null 2>&1; }
  wait_for "kolmd $1's start" up
  p=$(logged_port "$log" "PROXY: external 9P server up on tcp port")
  printf -v "port_$1" '%s' "$p"
  printf -v "sock_$1" '%s' "$sock"
  printf -v "store_$1" '%s' "$(cat "$k/store-uuid")"
}
new_volume() {  # sock name
  kt "$1" -c "createvolume -n=$2" | sed -n 's/^New volume \([0-9a-f-]*\) created.*/\1/p'
}

# The tree, and the kolmtool commands that make it in the working directory of a volume.
#   make SRC ENTRIES MIB CMDS: the local tree at SRC (a directory per 100 entries), the
#     commands into CMDS.
#   change SRC CMDS LIST: 1% of the files (at least one) rewritten with new bytes of the same
#     size; the commands into CMDS, their paths (relative to SRC) into LIST.
cat >"$dir/tree.py" <<'PY'
import os, random, sys
mode, src, cmds = sys.argv[1], sys.argv[2], sys.argv[3]
rnd = random.Random(7 if mode == "make" else 11)
MIB = 1 << 20
def data(n):
    return rnd.randbytes(n)
def files_of(src):
    out = []
    for d in sorted(os.listdir(src)):
        for f in sorted(os.listdir(f"{src}/{d}")):
            p = f"{src}/{d}/{f}"
            if f.startswith("f") and not os.path.islink(p):
                out.append((d, f))
    return out
if mode == "make":
    entries, total = int(sys.argv[4]), int(sys.argv[5]) * MIB
    ndirs = max(1, entries // 100)
    nbig = max(1, total // 2 // MIB)
    nsym = entries // 50
    nhard = entries // 50
    nsmall = entries - ndirs - nbig - nsym - nhard
    small_total = total - nbig * MIB
    # Small sizes: a tenth embedded-sized, the rest spread evenly up to twice their mean.
    sizes = [rnd.randint(0, 300) if i % 10 == 0 else 0 for i in range(nsmall)]
    rest = small_total - sum(sizes)
    others = [i for i in range(nsmall) if i % 10 != 0]
    weights = [rnd.random() for _ in others]
    scale = rest / sum(weights)
    for i, w in zip(others, weights):
        sizes[i] = int(w * scale)
    sizes[others[-1]] += small_total - sum(sizes)
    kinds = ["big"] * nbig + ["small"] * nsmall + ["hard"] * nhard + ["sym"] * nsym
    rnd.shuffle(kinds)
    per = [[] for _ in range(ndirs)]
    for i, k in enumerate(kinds):
        per[i % ndirs].append(k)
    out = []
    small = iter(sizes)
    for d in range(ndirs):
        dn = f"d{d}"
        os.makedirs(f"{src}/{dn}")
        out += [f"mkdir {dn}", f"cd {dn}"]
        made = []
        for j, k in enumerate(sorted(per[d], key=lambda k: k in ("hard", "sym"))):
            if k in ("big", "small"):
                name = f"f{j}"
                n = MIB if k == "big" else next(small)
                with open(f"{src}/{dn}/{name}", "wb") as f:
                    f.write(data(n))
                out.append(f"touch {name}")
                if n:
                    out.append(f"write {name} -inputFile={src}/{dn}/{name} -q")
                made.append(name)
            elif k == "hard" and made:
                name, target = f"h{j}", rnd.choice(made)
                os.link(f"{src}/{dn}/{target}", f"{src}/{dn}/{name}")
                out.append(f"ln {target} {name}")
            elif made:
                name, target = f"s{j}", rnd.choice(made)
                os.symlink(target, f"{src}/{dn}/{name}")
                out.append(f"ln -s {target} {name}")
        out.append("cd ..")
else:
    listing = files_of(src)
    pick = sorted(rnd.sample(listing, max(1, len(listing) // 100)))
    out, paths = [], []
    for d, f in pick:
        p = f"{src}/{d}/{f}"
        n = os.path.getsize(p)
        with open(p, "r+b") as fh:
            fh.write(data(n))
        out += [f"cd {d}", f"write {f} -inputFile={p} -q" if n else f"truncate {f} 0", "cd .."]
        paths.append(f"./{d}/{f}")
    with open(sys.argv[4], "w") as fh:
        fh.write("\n".join(paths) + "\n")
with open(cmds, "w") as fh:
    fh.write("\n".join(out) + "\n")
PY

# Listing of a tree through 9P (diodls -l, names, kinds, sizes, link targets) against the
# local tree's, and SAMPLE of its files byte for byte; fails on a difference.
cat >"$dir/verify.py" <<'PY'
import os, random, subprocess, sys
src, server, aname, sample = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def ls(path):
    out = subprocess.run(["diodls", "-l", "-s", server, "-a", aname, path], check=True,
                         capture_output=True, text=True).stdout
    got = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) < 9 or f[-1] in (".", "..") or (len(f) > 2 and f[-2] == "->" and
                                                   f[-3] in (".", "..")):
            continue
        if "->" in f:
            at = f.index("->")
            got[f[at - 1]] = (f[0][0], f[4], f[at + 1])
        else:
            got[f[-1]] = (f[0][0], f[4], "")
    return got
def want(path):
    out = {}
    for n in os.listdir(f"{src}/{path}"):
        p = f"{src}/{path}/{n}"
        if os.path.islink(p):
            out[n] = ("l", str(len(os.readlink(p))), os.readlink(p))
        elif os.path.isdir(p):
            out[n] = ("d", None, "")
        else:
            out[n] = ("-", str(os.path.getsize(p)), "")
    return out
# A symbolic link reads through 9P as a file of its target's length (kolmtool's `ln -s`
# keeps no file type in the mode), so a link compares by kind "-" or "l" and that length.
def alike(g, w):
    if w[0] == "l":
        return g[0] in ("l", "-") and g[1] == w[1]
    return g[0] == w[0] and (w[1] is None or g[1] == w[1]) and g[2] == w[2]
def same(a, b):
    return a.keys() == b.keys() and all(alike(a[k], b[k]) for k in b)
top = {k: v for k, v in ls("").items() if not k.startswith(".")}
w = want("")
if not same(top, w):
    sys.exit(f"the root differs: {sorted(set(top) ^ set(w))[:10]}")
files = []
for d in sorted(w):
    got, exp = ls(d), want(d)
    if not same(got, exp):
        diff = [k for k in set(got) | set(exp)
                if k not in got or k not in exp or not alike(got[k], exp[k])][:5]
        sys.exit(f"{d} differs: {[(k, got.get(k), exp.get(k)) for k in diff]}")
    files += [f"{d}/{n}" for n, v in exp.items() if v[0] == "-"]
for p in random.Random(3).sample(files, min(sample, len(files))):
    out = subprocess.run(["diodcat", "-m", "1048576", "-s", server, "-a", aname, p], check=True,
                         capture_output=True).stdout
    with open(f"{src}/{p}", "rb") as f:
        if out != f.read():
            sys.exit(f"{p} differs")
n = min(sample, len(files))
print(f"{len(w)} directories, {len(files)} files listed alike, {n} read alike")
PY

echo "scratch: $dir ($(findmnt -n -o FSTYPE,SOURCE -T "$dir" | tr -s ' '))" >&2
load0=$(uptime | sed 's/.*load average: //')
start=$(date -u '+%Y-%m-%d %H:%M UTC')

start_store A
start_store B
# shellcheck disable=SC2154 # set by start_store
{ sA=$sock_A; sB=$sock_B; uA=$store_A; uB=$store_B; pA=$port_A; pB=$port_B; }
vol=$(new_volume "$sA" v)
# The archives go into a volume of their own: in v they would be part of its next snapshot.
avol=$(new_volume "$sA" archives)
[ -n "$vol" ] && [ -n "$avol" ] || { echo "createvolume gave no volume"; exit 1; }
kt "$sA" -c "setvolume $uA:$vol" -c "snapshotvolume -n=s0" >/dev/null
# The inputs of `write -inputFile` lie under the store's directory.
src="$dir/kolmA/src"
t0=$(now)
python3 "$dir/tree.py" make "$src" "$dir/make.cmds" "$entries" "$mib"
t1=$(now)
kt_file "$sA" "$dir/make.cmds"
t2=$(now)
kt "$sA" -c "setvolume $uA:$vol" -c "snapshotvolume -n=s1" >/dev/null
nentries=$(find "$src" -mindepth 1 | wc -l)
nbytes=$(du -sb --apparent-size "$src" | cut -f 1)
echo "tree: $nentries entries, $nbytes bytes; made locally in $(secs "$t0" "$t1") s, in the" \
  "volume in $(secs "$t1" "$t2") s" >&2

# Same store: the clone of s0 is made first; export + import are timed.
clone=$(kt "$sA" -c "clonevolume $uA:$vol~1 -n=c" |
  sed -n 's/^New volume is: *\([0-9a-f-]*\).*/\1/p')
[ -n "$clone" ] || { echo "clonevolume gave no volume"; exit 1; }
# Export, then import, each a kolmtool run; prints "total export import" seconds.
same_store() {  # name from to
  local a b c out
  sync
  a=$(now)
  out=$(kt "$sA" -c "setvolume $uA:$avol" \
    -c "export $1 -parentVolSnap=$uA:$vol~$2 -childVolSnap=$uA:$vol~$3")
  b=$(now)
  grep -q 'exported successfully' <<<"$out" || { echo "export said: $out" >&2; exit 1; }
  out=$(kt "$sA" -c "setvolume $uA:$avol" -c "import $1 -VolSnap=$uA:$clone~0")
  c=$(now)
  grep -q "Imported $1 into Snapshot" <<<"$out" || { echo "import said: $out" >&2; exit 1; }
  echo "$(secs "$a" "$c") $(secs "$a" "$b") $(secs "$b" "$c")"
}
read -r same_s same_e same_i < <(same_store full 1 2)
arc_bytes=$(kt "$sA" -c "setvolume $uA:$avol" -c "ls -l" | awk '$NF == "full" { print $6 }')

# Across stores: export, copy out through A's 9P port, write into B, import into a fresh
# volume of B.
wvol=$(new_volume "$sB" w)
tvol=$(new_volume "$sB" t)
[ -n "$wvol" ] && [ -n "$tvol" ] || { echo "createvolume in B gave no volume"; exit 1; }
# Prints "total export copy-out copy-in import" seconds.
move_across() {  # name from to
  local a b c d e
  sync
  a=$(now)
  kt "$sA" -c "setvolume $uA:$avol" \
    -c "export $1 -parentVolSnap=$uA:$vol~$2 -childVolSnap=$uA:$vol~$3" >/dev/null
  b=$(now)
  diodcat -m 1048576 -s "127.0.0.1:$pA" -a "$uA:$avol" "$1" >"$dir/kolmB/$1.arc"
  c=$(now)
  kt "$sB" -c "setvolume $uB:$wvol" -c "touch $1" -c "write $1 -inputFile=$dir/kolmB/$1.arc -q" \
    >/dev/null
  d=$(now)
  kt "$sB" -c "setvolume $uB:$wvol" -c "import $1 -VolSnap=$uB:$tvol~0" >/dev/null
  e=$(now)
  rm -f "$dir/kolmB/$1.arc"
  echo "$(secs "$a" "$e") $(secs "$a" "$b") $(secs "$b" "$c") $(secs "$c" "$d") $(secs "$d" "$e")"
}
read -r cross_s cross_e cross_o cross_w cross_i < <(move_across x 1 2)

# tar of the same tree on the local file system.
mkdir -p "$dir/tar"
sync
t0=$(now)
tar -C "$src" -cf - . | tar -C "$dir/tar" -xf -
sync
t1=$(now)
tar_s=$(secs "$t0" "$t1")

python3 "$dir/verify.py" "$src" "127.0.0.1:$pA" "$uA:$clone" 50 >&2 ||
  { echo "the same-store clone differs from the tree"; exit 1; }
python3 "$dir/verify.py" "$src" "127.0.0.1:$pB" "$uB:$tvol" 50 >&2 ||
  { echo "B's volume differs from the tree"; exit 1; }

# 1%: the same files rewritten in both.
python3 "$dir/tree.py" change "$src" "$dir/change.cmds" "$dir/changed.list"
nchanged=$(wc -l <"$dir/changed.list")
kt "$sA" -c "setvolume $uA:$vol" >/dev/null
kt_file "$sA" "$dir/change.cmds"
kt "$sA" -c "setvolume $uA:$vol" -c "snapshotvolume -n=s2" >/dev/null
read -r inc_same_s inc_same_e inc_same_i < <(same_store inc 2 3)
read -r inc_cross_s inc_cross_e inc_cross_o inc_cross_w inc_cross_i < <(move_across y 2 3)
sync
t0=$(now)
tar -C "$src" -cf - -T "$dir/changed.list" | tar -C "$dir/tar" -xf -
sync
t1=$(now)
inc_tar_s=$(secs "$t0" "$t1")

python3 "$dir/verify.py" "$src" "127.0.0.1:$pA" "$uA:$clone" 50 >&2 ||
  { echo "the same-store clone differs from the changed tree"; exit 1; }
python3 "$dir/verify.py" "$src" "127.0.0.1:$pB" "$uB:$tvol" 50 >&2 ||
  { echo "B's volume differs from the changed tree"; exit 1; }
# The store check of both; a finding is printed with the table and fails the run.
checks=""
for s in A B; do
  sock_var="sock_$s"
  if "$build/kolmtool" -s "${!sock_var}" -c fsck 2>&1 | plain >"$dir/fsck$s.out" &&
    grep -q 'FSCK completed with status: Success' "$dir/fsck$s.out"; then
    checks+="store $s clean; "
  else
    checks+="store $s: $(grep -c '^ERROR' "$dir/fsck$s.out") findings ($dir/fsck$s.out); "
  fi
done
load1=$(uptime | sed 's/.*load average: //')

echo "date: $start; load at start: $load0; at end: $load1"
echo "tree: $nentries entries, $nbytes bytes (half in 1 MiB files); archive of s0 -> s1:" \
  "${arc_bytes:-?} bytes; 1%: $nchanged files rewritten"
row() {  # label kolm tar parts
  printf '%-22s %8s %8s %9s   %s\n' "$1" "$2" "$3" "$(ratio "$3" "$2")" "$4"
}
printf '%-22s %8s %8s %9s   %s\n' path "KOLM s" "tar s" "tar/KOLM" "KOLM's parts (s)"
row "whole, same store" "$same_s" "$tar_s" "export $same_e, import $same_i"
row "whole, across stores" "$cross_s" "$tar_s" \
  "export $cross_e, out $cross_o, in $cross_w, import $cross_i"
row "1%, same store" "$inc_same_s" "$inc_tar_s" "export $inc_same_e, import $inc_same_i"
row "1%, across stores" "$inc_cross_s" "$inc_tar_s" \
  "export $inc_cross_e, out $inc_cross_o, in $inc_cross_w, import $inc_cross_i"
echo "(same store: export, then import into a clone of s0; across stores: export, diodcat out" \
  "of A, kolmtool write into B, import; tar: tar | tar, then sync. Aim: tar/KOLM at least" \
  "1.0 for the same store)"
echo "store check after the run: $checks"
case "$checks" in
  *findings*) grep -m 3 '^ERROR' "$dir"/fsck?.out; exit 1 ;;
esac
ok=1
