#!/usr/bin/env bash
# The consistency check beside e2fsck on the same files: bench_fsck writes 100 directories
# of 1000 files (half 100 B, half 16 KiB) into a store and the same under a scratch
# directory, and times RUNS all-volume check-only passes, each on a freshly opened server
# (cold block cache, warm page cache), before and after a snapshot. mkfs.ext4 -d makes an
# ext4 image of the scratch directory (no mount, no loop device); e2fsck -fn runs once to
# warm the page cache, then RUNS times. Prints each median, its runs, and e2fsck's time over
# KOLM's (above 1: KOLM is faster). The machine may be shared: figures swing.
# Usage: bench/fsck_vs_e2fsck.sh [build-dir] [dir] [runs, default 5]
set -euo pipefail
build="${1:-build}"
dir="${2:-/tmp}"
runs="${3:-5}"
tmp="$(mktemp -d "$dir/kolm-fsck-bench-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
PATH="$PATH:/sbin:/usr/sbin"

"$build/bench/bench_fsck" --dir="$tmp" --tree="$tmp/tree" --runs="$runs" 2>/dev/null \
  | grep -E '^(kolm_fsck|populated) ' | tee "$tmp/kolm.txt"

mkfs.ext4 -q -F -N 120000 -d "$tmp/tree" "$tmp/ext4.img" 4G
rm -rf "$tmp/tree"
e2fsck -fn "$tmp/ext4.img" >/dev/null 2>&1
: >"$tmp/e2fsck.txt"
for _ in $(seq "$runs"); do
  start=$(date +%s.%N)
  if ! e2fsck -fn "$tmp/ext4.img" >"$tmp/e2fsck.out" 2>&1; then
    cat "$tmp/e2fsck.out"
    echo "e2fsck found errors" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.3f\n", $2 - $1}' >>"$tmp/e2fsck.txt"
done

python3 - "$tmp" <<'PY'
import re, statistics, sys
tmp = sys.argv[1]
e2 = [float(x) for x in open(f"{tmp}/e2fsck.txt").read().split()]
e2m = statistics.median(e2)
print(f"e2fsck -fn: median {e2m:.3f} s (runs {', '.join(f'{x:.3f}' for x in e2)})")
for line in open(f"{tmp}/kolm.txt"):
    m = re.match(r"kolm_fsck (\S+) median_s=(\S+) runs_s=(\S+)", line)
    if not m:
        continue
    label, med, rs = m.group(1), float(m.group(2)), m.group(3)
    print(f"KOLMFsck ({label.replace('_', ' ')}): median {med:.3f} s (runs {rs.replace(',', ', ')});"
          f" e2fsck / KOLM {e2m / med:.2f} (aim: at least 1.0)")
PY
