#!/usr/bin/env bash
# First reads of the stubs of an S3-tiered volume through 9P against plain
# signed GETs of the same objects, in one run. The object store of
# tests/storage/s3_server.sh (started here on loopback, stopped at the end)
# holds 100 objects of 64 KiB, 20 of 1 MiB and 2 of 64 MiB in one bucket;
# kolmd (scripts/start-kolmd.sh, a kolm.settings naming the store) serves a
# volume made with `createvolume -b=s3`, whose region and bucket directories
# are listed (inflated) before the timing starts. Timed per class: diodcat of
# every object to /dev/null (the first read fetches it into the volume),
# `curl --aws-sigv4` of every object to /dev/null, and diodcat again (the
# second read, from the volume). Prints the seconds and MB/s of each, and
# curl time over KOLM time for first and second reads (aims: at least 0.5 at
# 64 KiB and 0.8 from 1 MiB on first reads, 1.0 on second reads).
# Usage: bench/stub_first_read.sh [build-dir] [--dir scratch-parent]
# (build directory: KOLM_BIN, else build; KOLM_BENCH_KEEP=1 keeps the
# scratch directory with the logs, which a failed run always keeps.)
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
for b in "$build/kolmd" "$build/kolmtool"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
for p in diodcat diodls curl; do
  command -v "$p" >/dev/null || { echo "$p is missing: bash scripts/install-deps.sh"; exit 1; }
done
parent=$(scratch_parent "$parent" "$build") || exit 1
export no_proxy="*"
unset http_proxy https_proxy all_proxy ALL_PROXY HTTPS_PROXY

dir="$(mktemp -d "$parent/kolm-bench-stub-XXXXXX")"
pids=()
ok=0
cleanup() {
  stop_all
  "$root/tests/storage/s3_server.sh" stop "$dir/s3" >/dev/null 2>&1 || true
  if [ "$ok" = 1 ] && [ -z "${KOLM_BENCH_KEEP:-}" ]; then
    rm -rf "$dir"
  else
    rm -rf "$dir/data" "$dir/s3"
    echo "logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", bytes / s / 1048576; else print "-" }'; }

# The object store.
out=$("$root/tests/storage/s3_server.sh" start "$dir/s3" $$) || {
  echo "the object store did not start:"; echo "$out"; exit 1; }
endpoint=$(sed -n 's/^endpoint=//p' <<<"$out")
access=$(sed -n 's/^access_key=//p' <<<"$out")
secret=$(sed -n 's/^secret_key=//p' <<<"$out")
printf 'machine 127.0.0.1 login %s password %s\n' "$access" "$secret" >"$dir/netrc"
s3curl() {
  curl -s -f --aws-sigv4 aws:amz:us-east-1:s3 --netrc-file "$dir/netrc" \
    -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$@"
}
s3curl -X PUT -o /dev/null "$endpoint/bench"
mkdir -p "$dir/data"
classes=("64k 100 64" "1m 20 1024" "64m 2 65536")
for c in "${classes[@]}"; do
  read -r name count kib <<<"$c"
  head -c $((kib * 1024)) /dev/urandom >"$dir/data/$name"
  : >"$dir/put.cfg"
  for i in $(seq 1 "$count"); do
    printf 'url = "%s/bench/%s-%d"\noutput = /dev/null\n' "$endpoint" "$name" "$i" >>"$dir/put.cfg"
  done
  s3curl -X PUT --data-binary @"$dir/data/$name" -K "$dir/put.cfg"
done

# kolmd and the tiered volume.
mkdir -p "$dir/st"
printf 's3Endpoint=%s\ns3Scheme=HTTP\n' "$endpoint" >"$dir/st/kolm.settings"
start_kolmd "$dir/st" "$dir/kolmd.log"
made=$("$build/kolmtool" -s "$dir/st/sock" -c "createvolume -b=s3 -c=$access,$secret")
volume=$(grep -o '[0-9a-f-]\{36\}' <<<"$made" | tail -n 1)
[ -n "$volume" ] || { echo "createvolume failed: $made"; exit 1; }
p9=(-s "127.0.0.1:$port" -a "$store:$volume")
diodls "${p9[@]}" us-east-1 >/dev/null
listed=$(diodls "${p9[@]}" us-east-1/bench | wc -l)
[ "$listed" = 122 ] || { echo "the bucket lists $listed objects, not 122"; exit 1; }

read_all() {  # class count tool
  local i
  for i in $(seq 1 "$2"); do
    if [ "$3" = curl ]; then
      s3curl -o /dev/null "$endpoint/bench/$1-$i"
    else
      diodcat "${p9[@]}" "us-east-1/bench/$1-$i" >/dev/null
    fi
  done
}

printf '%-6s %8s %9s %9s %9s %9s %9s %9s %11s %11s\n' class bytes first_s first_MB curl_s curl_MB \
  second_s second_MB curl/first curl/second
for c in "${classes[@]}"; do
  read -r name count kib <<<"$c"
  bytes=$((count * kib * 1024))
  t0=$(now); read_all "$name" "$count" kolm; t1=$(now)
  read_all "$name" "$count" curl; t2=$(now)
  read_all "$name" "$count" kolm; t3=$(now)
  first=$(secs "$t0" "$t1")
  plain=$(secs "$t1" "$t2")
  second=$(secs "$t2" "$t3")
  # The first reads brought every object in: one check of the last one.
  cmp <(diodcat "${p9[@]}" "us-east-1/bench/$name-$count") "$dir/data/$name" ||
    { echo "$name-$count differs"; exit 1; }
  printf '%-6s %8d %9s %9s %9s %9s %9s %9s %11s %11s\n' "$name" "$bytes" "$first" \
    "$(mbps "$bytes" "$first")" "$plain" "$(mbps "$bytes" "$plain")" "$second" \
    "$(mbps "$bytes" "$second")" "$(ratio "$plain" "$first")" "$(ratio "$plain" "$second")"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
ok=1
