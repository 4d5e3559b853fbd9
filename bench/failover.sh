#!/usr/bin/env bash
# Fail-over between hosts and remote reads, on the three-host cluster of
# tests/manager/cluster/cluster.sh (network namespaces; run as root).
#
# Fail-over: a client in host a keeps one 9P2000.L session through a's proxy
# on store SB (owned by b, listed by c too) and reads one 4 KiB block after
# another. Each round kills the owner (-9) and times the kill to the first
# request served after it (a reply to a request sent after the kill, or one
# held across it); the killed host then starts again as the standby. Beside
# it, etcd's own notice of a lease's end in the same cluster: an `etcdctl
# lease keep-alive` of the same TTL is killed (-9) and the DELETE of a key on
# that lease, seen by `etcdctl watch`, is timed from the kill. Median and
# maximum of ROUNDS rounds each, and KOLM/etcd of the medians (aim <= 1.5).
# The ten rounds run here: the cluster test runs two (ten take over a minute
# under ASan; KOLM_CLUSTER_ROUNDS=10 for more).
#
# Remote reads: bench_p9_load in a, through a's proxy, reads SB (served by
# b) and SA (served by a itself): 4 and 64 KiB TREADs, 1 and 16 requests in
# flight; remote/local in MB/s (aim >= 0.8), the medians of three runs of each,
# the two taking turns.
#
# Usage: bench/failover.sh [build-dir] [rounds, default 10] [seconds per read run, default 3]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
rounds=${2:-10}
secs=${3:-3}
load="$build/bench/bench_p9_load"
cluster="$root/tests/manager/cluster/cluster.sh"
for b in "$build/kolmd" "$build/kolmtool" "$load"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "failover.sh needs root (network namespaces)"; exit 1; }
for t in etcd etcdctl ip python3; do
  command -v $t >/dev/null || { echo "$t is missing: bash scripts/install-deps.sh"; exit 1; }
done

dir="$(mktemp -d /tmp/kolm-bench-failover-XXXXXX)"
bg=()
cleanup() {
  for p in "${bg[@]}"; do kill -9 "$p" 2>/dev/null; done
  KOLM_BIN="$build" "$cluster" down "$dir"
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

KOLM_BIN="$build" "$cluster" up "$dir" || exit 1
. "$dir/env"
on() {
  local h=$1
  shift
  KOLM_BIN="$build" "$cluster" exec "$dir" "$h" "$@"
}
now() { date +%s.%N; }
# Waits up to 30 s for LINE in host H's log past byte OFF.
wait_log() {
  local t
  for ((t = 0; t < 600; t++)); do
    tail -c +"$(($3 + 1))" "$dir/$1/kolmd.log" 2>/dev/null | grep -qF -- "$2" && return 0
    sleep 0.05
  done
  return 1
}
stats() { sort -n | awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f\n", m, v[NR]}'; }

# ---- fail-over ----
# A 9P2000.L client: attach, create "probe" with one block, then TREADs of it
# one at a time; one line "sent received" (epoch seconds) per reply.
cat >"$dir/probe.py" <<'EOF'
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", 1565))
def rpc(t, body):
    s.sendall(struct.pack("<IBH", 7 + len(body), t, 1) + body)
    hdr = b""
    while len(hdr) < 7:
        c = s.recv(7 - len(hdr))
        if not c:
            sys.exit("connection closed")
        hdr += c
    size, rt, _ = struct.unpack("<IBH", hdr)
    data = b""
    while len(data) < size - 7:
        c = s.recv(size - 7 - len(data))
        if not c:
            sys.exit("connection closed")
        data += c
    if rt == 7:
        sys.exit("error %d after type %d" % (struct.unpack("<I", data[:4])[0], t))
    return data
def st(x):
    return struct.pack("<H", len(x)) + x.encode()
rpc(100, struct.pack("<I", 65536) + st("9P2000.L"))
rpc(104, struct.pack("<II", 1, 0xFFFFFFFF) + st("root") + st(sys.argv[1]) + struct.pack("<I", 0))
rpc(110, struct.pack("<IIH", 1, 2, 0))
rpc(14, struct.pack("<I", 2) + st("probe") + struct.pack("<III", 0o102, 0o644, 0))
rpc(118, struct.pack("<IQI", 2, 0, 4096) + b"p" * 4096)
out = open(sys.argv[2], "w", buffering=1)
while True:
    t0 = time.time()
    rpc(116, struct.pack("<IQI", 2, 0, 4096))
    out.write("%.6f %.6f\n" % (t0, time.time()))
EOF
on a python3 "$dir/probe.py" "$STORE_B:default" "$dir/probe.out" 2>"$dir/probe.err" &
bg+=($!)
probe=$!
disown $probe
# The first reply after $1 to a request sent after it or held across it,
# in seconds from t0.
served_after() {
  awk -v t="$1" -v t0="$t0" '$2 > t && ($1 > t || $2 - $1 > 0.1) {print $2 - t0; exit}' "$dir/probe.out"
}
for ((t = 0; t < 100; t++)); do
  [ -s "$dir/probe.out" ] && break
  sleep 0.1
done
if [ ! -s "$dir/probe.out" ]; then
  echo "the probe client got no read served: $(cat "$dir/probe.err")" >&2
  exit 1
fi
owner=b
: >"$dir/kolm.times"
for ((r = 0; r < rounds; r++)); do
  next=$([ $owner = b ] && echo c || echo b)
  sleep 1
  t0=$(now)
  KOLM_BIN="$build" "$cluster" kill "$dir" $owner
  # The owner is gone from here: what the client got after this came
  # from another host.
  t1=$(now)
  took=""
  for ((t = 0; t < 600; t++)); do
    took=$(served_after "$t1")
    [ -n "$took" ] && break
    kill -0 $probe 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$took" ]; then
    echo "round $r: no request served after the kill of $owner: $(cat "$dir/probe.err")" >&2
    exit 1
  fi
  echo "$took" >>"$dir/kolm.times"
  KOLM_BIN="$build" "$cluster" start "$dir" $owner
  wait_log $owner "DISCO: disco/lodex started." 0 || { echo "$owner did not start again" >&2; exit 1; }
  owner=$next
done
kill -9 $probe 2>/dev/null

etcdctl_a() { ip netns exec "$NS_A" env ETCDCTL_API=3 etcdctl --endpoints "$ENDPOINTS" --command-timeout=3s "$@"; }
: >"$dir/etcd.times"
ttl=${CLUSTER_TTL:-3}
for ((r = 0; r < rounds; r++)); do
  key=/bench/failover/$r
  id=$(etcdctl_a lease grant "$ttl" | awk '{print $2}')
  etcdctl_a put --lease="$id" "$key" x >/dev/null
  (exec ip netns exec "$NS_A" env ETCDCTL_API=3 etcdctl --endpoints "$ENDPOINTS" \
    lease keep-alive "$id" >/dev/null 2>&1) &
  ka=$!
  bg+=($ka)
  disown $ka
  # The watcher's pid in a file: it runs in a pipeline (whose shell's note of
  # its kill goes to /dev/null).
  (ip netns exec "$NS_A" sh -c 'echo $$ >"$0"; exec env ETCDCTL_API=3 etcdctl --endpoints "$1" watch "$2"' \
    "$dir/watch.pid" "$ENDPOINTS" "$key" 2>/dev/null |
    while read -r line; do echo "$(now) $line"; done) >"$dir/watch.$r" 2>/dev/null &
  sleep 1
  t0=$(now)
  kill -9 $ka
  for ((t = 0; t < 400; t++)); do
    grep -q " DELETE" "$dir/watch.$r" && break
    sleep 0.02
  done
  at=$(awk '$2 == "DELETE" {print $1; exit}' "$dir/watch.$r")
  kill -9 "$(cat "$dir/watch.pid")" 2>/dev/null
  wait 2>/dev/null
  [ -n "$at" ] || { echo "etcd round $r: no DELETE seen" >&2; exit 1; }
  awk -v a="$at" -v b="$t0" 'BEGIN {print a - b}' >>"$dir/etcd.times"
done

read -r km kx < <(stats <"$dir/kolm.times")
read -r em ex < <(stats <"$dir/etcd.times")
echo "fail-over, $rounds rounds, TTL $ttl s (seconds from the kill):"
printf '  %-40s median %6.3f  max %6.3f\n' "KOLM: kill -9 of the owner to a served read" "$km" "$kx"
printf '  %-40s median %6.3f  max %6.3f\n' "etcd: kill -9 of a keep-alive to DELETE" "$em" "$ex"
awk -v a="$km" -v b="$em" 'BEGIN {printf "  KOLM/etcd (medians) %.2f (aim <= 1.5)\n", a / b}'

# ---- remote and local reads ----
# b may have moved SB to c in the rounds above: the reads go where it is.
mbs() { sed -n 's/^p9_load: read \([0-9.]*\) MB\/s.*/\1/p' | tail -n 1; }
on a "$load" 1565 "$STORE_A:default" prep >"$dir/prep.a" 2>&1 || { cat "$dir/prep.a"; exit 1; }
on a "$load" 1565 "$STORE_B:default" prep >"$dir/prep.b" 2>&1 || { cat "$dir/prep.b"; exit 1; }
echo "reads through a's proxy (MB/s):"
printf '  %-8s %-9s %10s %10s %8s\n' bs in-flight "local SA" "remote SB" ratio
median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }
for bs in 4096 65536; do
  for n in 1 16; do
    # Each run is a new session, whose threads land where they land: three
    # runs of each, taking turns, and their medians.
    ls=() rs=()
    for t in 1 2 3; do
      ls+=("$(on a "$load" 1565 "$STORE_A:default" read $bs $n "$secs" 2>&1 | mbs)")
      rs+=("$(on a "$load" 1565 "$STORE_B:default" read $bs $n "$secs" 2>&1 | mbs)")
    done
    l=$(printf '%s\n' "${ls[@]}" | median)
    rm=$(printf '%s\n' "${rs[@]}" | median)
    printf '  %-8s %-9s %10s %10s %8s\n' "$((bs / 1024))K" "$n" "$l" "$rm" \
      "$(awk -v a="$rm" -v b="$l" 'BEGIN {if (b > 0) printf "%.2f", a / b}')"
  done
done
