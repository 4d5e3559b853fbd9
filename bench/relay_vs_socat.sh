#!/usr/bin/env bash
# Relay throughput from a TCP port to a Unix-domain socket: ferrix beside socat
# relaying the same path, in one run. Each relay carries N MiB from the TCP
# client to the Unix server (upload), then N MiB back (download); dd and socat
# are the peers on both ends, all on the loopback.
# Usage: bench/relay_vs_socat.sh [build-dir] [MiB, default 1024]
set -euo pipefail
build="${1:-build}"
mib="${2:-1024}"
ferrix="$build/ferrix"
[ -x "$ferrix" ] || { echo "$ferrix is missing: build first (cmake --build --preset default)"; exit 1; }
command -v socat >/dev/null || { echo "socat is missing: bash scripts/install-deps.sh"; exit 1; }

dir="$(mktemp -d /tmp/kolm-bench-relay-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

tcp_listening() {  # port
  local hex
  hex=$(printf '%04X' "$1")
  awk -v h=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}
unix_listening() {  # path
  awk -v p="$1" '$4 == "00010000" && $8 == p { found = 1 } END { exit !found }' /proc/net/unix
}
wait_for() {  # command...
  for _ in $(seq 1 500); do "$@" && return 0; sleep 0.01; done
  echo "timed out waiting for: $*"; exit 1
}
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    tcp_listening "$p" || { echo "$p"; return; }
  done
}

# One transfer through the relay on `port` to the Unix server at $dir/srv;
# prints the seconds it took from the first byte sent to the last received.
transfer() {  # direction port
  local direction=$1 port=$2 start end server
  rm -f "$dir/srv"
  if [ "$direction" = upload ]; then
    socat -u "UNIX-LISTEN:$dir/srv" - >/dev/null &
  else
    socat -u "OPEN:$dir/zero,rdonly" "UNIX-LISTEN:$dir/srv" &
  fi
  server=$!
  wait_for unix_listening "$dir/srv"
  start=$(date +%s%N)
  if [ "$direction" = upload ]; then
    dd if=/dev/zero bs=1M count="$mib" status=none | socat -u - "TCP:127.0.0.1:$port"
    wait "$server"
  else
    socat -u "TCP:127.0.0.1:$port" - | dd of=/dev/null bs=1M status=none
    wait "$server"
  fi
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# The download server reads a file, so that both relays send the same bytes.
dd if=/dev/zero of="$dir/zero" bs=1M count="$mib" status=none

fport=$(free_port)
"$ferrix" -s "tcp:$fport" -d "unix:$dir/srv" >"$dir/ferrix.out" 2>"$dir/ferrix.err" &
pids+=($!)
wait_for tcp_listening "$fport"

sport=$(free_port)
socat "TCP-LISTEN:$sport,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$dir/srv" &
pids+=($!)
wait_for tcp_listening "$sport"

echo "== TCP -> Unix relay, $mib MiB each way, peers socat and dd"
printf '%-8s %-10s %10s %10s\n' relay direction seconds MB/s
for direction in upload download; do
  for relay in ferrix socat; do
    port=$fport
    [ "$relay" = socat ] && port=$sport
    secs=$(transfer "$direction" "$port")
    awk -v r="$relay" -v d="$direction" -v s="$secs" -v b=$((mib * 1048576)) \
      'BEGIN { printf "%-8s %-10s %10.3f %10.1f\n", r, d, s, b / s / 1e6 }'
  done
done
