#!/usr/bin/env bash
# 9P through kolmd's proxy beside the same load straight to the server and
# to diod, in one run. kolmd runs as two processes on one store directory:
# kolmd --serveronly (its gateway on an internal port) and kolmd --proxyonly
# (the external port, reaching that gateway). One load client of our own
# (bench_p9_load) drives all three: the X dialect through the proxy and to
# the gateway (which wants TSETROOTMCSUUID first, --root), 9P2000.L to diod
# exporting a directory on the same file system, holding a copy of the file.
# Rows: 4 KiB and 64 KiB TREAD and TWRITE of one 8 MiB file with 1, 4, 16
# and 64 requests in flight (one connection each) in MB/s, and the ratios
# proxy/direct (aim 0.9) and proxy/diod (aim 1.0). A plain byte relay (socat,
# 128 KiB buffers, TCP_NODELAY both ways) in front of the gateway shows what
# a second process in the path costs by itself: proxy/relay compares the
# proxy with a relay that parses nothing. Then the fid recovery:
# one connection holds 10k, then 50k walked fids through the proxy; the
# server process gets SIGKILL and is started again; the time from the kill
# to the proxy's "Recovery completed", and the recovery's own time from that
# line.
# Usage: bench/p9_proxy.sh [build-dir] [seconds per run, default 2]
set -euo pipefail
source "$(dirname "$0")/net_lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
secs="${2:-2}"
load="$build/bench/bench_p9_load"
for b in "$build/kolmd" "$build/kolmtool" "$load"; do
  [ -x "$b" ] || { echo "$b is missing: build first (cmake --build --preset default)"; exit 1; }
done
command -v diod >/dev/null || { echo "diod is missing: bash scripts/install-deps.sh"; exit 1; }
command -v socat >/dev/null || { echo "socat is missing: bash scripts/install-deps.sh"; exit 1; }

dir="$(mktemp -d /tmp/kolm-bench-p9proxy-XXXXXX)"
pids=()
server_pid=""
cleanup() {
  for p in "${pids[@]}" $server_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

served() { "$build/kolmtool" -s "$dir/sock" -c pwd >/dev/null 2>&1; }

port_int=$(free_port)
port_ext=$(free_port)
while [ "$port_ext" = "$port_int" ]; do port_ext=$(free_port); done

# The server process; the start script formats the store on its first run.
start_server() {
  KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$dir/store" --serveronly -s "$dir/sock" \
    --port9pint "$port_int" >>"$dir/server.log" 2>&1 &
  server_pid=$!
  wait_for "the server's start" served
}
start_server
uuid=$(cat "$dir/store/store-uuid")
aname="$uuid:default"
"$build/kolmd" -d "$dir/store" --proxyonly -s "$dir/psock" --port9pext "$port_ext" \
  --port9pint "$port_int" --log stdout >"$dir/proxy.log" 2>&1 &
pids+=($!)
wait_for "the proxy's start" tcp_listening "$port_ext"

mkdir -p "$dir/diod"
port_diod=$(free_port)
diod -f -n -N -e "$dir/diod" -l "127.0.0.1:$port_diod" >"$dir/diod.log" 2>&1 &
pids+=($!)
wait_for "diod's start" tcp_listening "$port_diod"

port_relay=$(free_port)
socat -b 131072 "TCP-LISTEN:$port_relay,bind=127.0.0.1,fork,reuseaddr,nodelay" \
  "TCP:127.0.0.1:$port_int,nodelay" 2>>"$dir/relay.log" &
pids+=($!)
wait_for "the relay's start" tcp_listening "$port_relay"

# One run of the load client; prints its number.
run() {  # target mode bs inflight
  local flags=(--one) port an=$aname
  case $1 in
    proxy) port=$port_ext ;;
    direct) port=$port_int; flags+=(--root "$uuid") ;;
    relay) port=$port_relay; flags+=(--root "$uuid") ;;
    diod) port=$port_diod; an="$dir/diod"; flags+=(--linux) ;;
  esac
  local out
  out=$("$load" "${flags[@]}" "$port" "$an" "$2" "$3" "$4" "$secs" 2>>"$dir/load.log") || {
    echo "bench_p9_load $* failed:" >&2
    grep "p9_load:" "$dir/load.log" | tail -n 5 >&2
    tail -n 20 "$dir/proxy.log" >&2
    exit 1
  }
  printf '%s\n' "$out" | awk '{ print $3 }'
}
# The read files (r0 the one of the rows) through the proxy and on diod.
run proxy prep 0 16 >/dev/null
run diod prep 0 16 >/dev/null

echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC'); load:$(uptime | sed 's/.*load average//')"
printf '%-18s %12s %12s %12s %12s %14s %12s %12s\n' row proxy direct relay diod "proxy/direct" \
  "proxy/relay" "proxy/diod"
for mode in read write; do
  for bs in 4096 65536; do
    for n in 1 4 16 64; do
      p=$(run proxy "$mode" "$bs" "$n")
      d=$(run direct "$mode" "$bs" "$n")
      r=$(run relay "$mode" "$bs" "$n")
      o=$(run diod "$mode" "$bs" "$n")
      printf '%-18s %12s %12s %12s %12s %14s %12s %12s\n' "$mode $((bs / 1024))K x$n" "$p MB/s" \
        "$d MB/s" "$r MB/s" "$o MB/s" "$(ratio "$p" "$d")" "$(ratio "$p" "$r")" "$(ratio "$p" "$o")"
    done
  done
done
echo "(aims: proxy/direct 0.9, proxy/diod 1.0)"

# Fid recovery: the held fids are walked again on the restarted server.
printf '%-18s %20s %20s\n' fids "kill to completed" "recovery itself"
for nfids in 10000 50000; do
  out="$dir/fids-$nfids.out"
  "$load" "$port_ext" "$aname" fids "$nfids" 1 600 >"$out" 2>>"$dir/load.log" &
  holder=$!
  pids+=($holder)
  wait_for "the walk of $nfids fids" grep -q "held" "$out"
  mark=$(stat -c %s "$dir/proxy.log")
  completed() { tail -c +"$((mark + 1))" "$dir/proxy.log" | grep -q "Recovery completed"; }
  t0=$(date +%s.%N)
  kill -9 "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  start_server
  wait_for "the recovery of $nfids fids" completed
  t1=$(date +%s.%N)
  own=$(tail -c +"$((mark + 1))" "$dir/proxy.log" | sed -n 's/.*Recovery completed (\([0-9.]*\) sec).*/\1/p' |
    head -n 1)
  printf '%-18s %20s %20s\n' "$nfids" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f s", b - a }')" \
    "$own s"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
done
