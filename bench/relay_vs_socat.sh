#!/usr/bin/env bash
# Relay throughput from a TCP port to a Unix-domain socket: ferrix beside socat
# relaying the same path, in one run. Each relay carries N MiB from the TCP
# client to the Unix server (upload), then N MiB back (download); dd and socat
# are the peers on both ends, all on the loopback. Each direction runs R
# rounds, ferrix and socat back to back in each round (the first one
# alternating), and prints per relay the median MB/s with the range over the
# rounds and the relay's CPU seconds per GiB, then the ratio ferrix / socat
# of the medians and of each round.
# Usage: bench/relay_vs_socat.sh [build-dir] [MiB, default 1024] [rounds, default 5]
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
build="${1:-build}"
mib="${2:-1024}"
rounds="${3:-5}"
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

unix_listening() {  # path
  awk -v p="$1" '$4 == "00010000" && $8 == p { found = 1 } END { exit !found }' /proc/net/unix
}
wait_for() {  # command...
  for _ in $(seq 1 500); do "$@" && return 0; sleep 0.01; done
  echo "timed out waiting for: $*"; exit 1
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

# CPU seconds a relay has used so far: its own, and for socat those of its
# reaped per-connection children too.
cpu_ticks() {  # pid
  awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat"
}
# socat reaps a finished connection's child on SIGCHLD; its CPU time counts
# only after that.
children_gone() {  # pid
  [ -z "$(cat /proc/"$1"/task/*/children 2>/dev/null | tr -d ' ')" ]
}
hz=$(getconf CLK_TCK)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== TCP -> Unix relay, $mib MiB each way, $rounds rounds, peers socat and dd"
printf '%-8s %-10s %12s %10s %10s %10s\n' relay direction "MB/s median" min max "CPU s/GiB"
declare -A mbps cpu
for direction in upload download; do
  ratios=""
  for round in $(seq 1 "$rounds"); do
    order="ferrix socat"
    [ $((round % 2)) -eq 0 ] && order="socat ferrix"
    for relay in $order; do
      port=$fport pid=${pids[0]}
      [ "$relay" = socat ] && port=$sport pid=${pids[1]}
      before=$(cpu_ticks "$pid")
      secs=$(transfer "$direction" "$port")
      wait_for children_gone "$pid"
      after=$(cpu_ticks "$pid")
      mbps[$relay]+="$(awk -v s="$secs" -v b=$((mib * 1048576)) 'BEGIN { printf "%.1f", b / s / 1e6 }') "
      cpu[$relay]+="$(awk -v t=$((after - before)) -v hz="$hz" -v m="$mib" \
        'BEGIN { printf "%.3f", t / hz / (m / 1024) }') "
    done
    last_f=$(echo "${mbps[ferrix]}" | awk '{ print $NF }')
    last_s=$(echo "${mbps[socat]}" | awk '{ print $NF }')
    ratios+="$(awk -v f="$last_f" -v s="$last_s" 'BEGIN { printf "%.2f", f / s }') "
  done
  for relay in ferrix socat; do
    list=$(echo "${mbps[$relay]}" | tr ' ' '\n' | grep .)
    printf '%-8s %-10s %12.1f %10.1f %10.1f %10.3f\n' "$relay" "$direction" \
      "$(echo "$list" | median)" "$(echo "$list" | sort -g | head -1)" \
      "$(echo "$list" | sort -g | tail -1)" \
      "$(echo "${cpu[$relay]}" | tr ' ' '\n' | grep . | median)"
    eval "med_$relay=\$(echo \"\$list\" | median)"
  done
  awk -v d="$direction" -v f="$med_ferrix" -v s="$med_socat" -v r="$ratios" \
    'BEGIN { printf "ratio ferrix/socat %-8s %.2f (medians); per round: %s\n", d, f / s, r }'
  mbps=() cpu=()
done
