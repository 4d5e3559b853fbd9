# Shared by the benchmark scripts: listener checks, free ports, waits,
# ratios, the scratch directory's parent and the stop of started processes.

tcp_listening() {  # port
  local hex
  hex=$(printf '%04X' "$1")
  awk -v h=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}

# Whether any TCP socket (listening or connected) has `port` as its own.
tcp_port_used() {  # port
  local hex
  hex=$(printf '%04X' "$1")
  awk -v h=":$hex" 'substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}

# A TCP port no socket uses, below the range the kernel hands out to
# outgoing connections (which could take it before our server binds it).
free_port() {
  local p lo
  lo=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$lo" -gt 12000 ] || lo=32768
  while :; do
    p=$((10000 + RANDOM % (lo - 10000)))
    tcp_port_used "$p" || { echo "$p"; return; }
  done
}

# The TCP port the process `pid` listens on (empty while it listens on none):
# for a peer started on port 0 that does not say which port it got.
listen_port_of() {  # pid
  ss -Htlnp 2>/dev/null | awk -v p="pid=$1," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }'
}

# The port a kolmd started on port 0 logged for `what` ("PROXY: external 9P
# server up on tcp port" or "GATEWAY: internal 9P server up on port"), or empty.
logged_port() {  # log what
  sed -n "s/.*$2 \([0-9][0-9]*\).*/\1/p" "$1" | head -n 1
}

# Waits up to 60 s for `cmd` to succeed; otherwise names `what`, prints the
# tails of the files in $WAIT_FOR_LOGS, and exits.
wait_for() {  # what cmd...
  local what=$1
  shift
  for _ in $(seq 1 3000); do
    "$@" && return 0
    sleep 0.02
  done
  echo "$what did not happen"
  # shellcheck disable=SC2086 # a list of files
  [ -z "${WAIT_FOR_LOGS:-}" ] || tail -n 20 $WAIT_FOR_LOGS 2>/dev/null
  exit 1
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

# Whether `dir` lies on a file system in memory.
in_memory() { case "$(findmnt -n -o FSTYPE -T "$1")" in tmpfs|ramfs) return 0 ;; esac; return 1; }

# The absolute parent of a run's scratch directory: `given`, else /tmp (the
# build directory when /tmp is in memory). Fails, saying so, for one in memory:
# the benchmarks sync to a disk.
scratch_parent() {  # given build
  local parent=$1
  if [ -z "$parent" ]; then
    parent=/tmp
    in_memory "$parent" && parent=$2
  fi
  parent="$(cd "$parent" && pwd)" || return 1
  if in_memory "$parent"; then
    echo "$parent is in memory: give a scratch parent on a disk" >&2
    return 1
  fi
  echo "$parent"
}

# Stops the processes in the caller's array `pids`: TERM to all, up to 30 s
# each to end, then KILL; the array is emptied.
stop_all() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 300); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}

# Starts kolmd (scripts/start-kolmd.sh, ports 0) on the store directory
# `stdir` (formatted on first use), its log in `log`, more kolmd arguments
# after; adds it to `pids` and waits until the store is served. Sets `port`
# (the proxy's 9P port) and `store` (the store's UUID). Needs $root, $build.
start_kolmd() {  # stdir log [kolmd arguments]
  local stdir=$1 log=$2
  shift 2
  KOLM_BIN="$build" bash "$root/scripts/start-kolmd.sh" "$stdir" -s "$stdir/sock" \
    --port9pext 0 --port9pint 0 "$@" >"$log" 2>&1 &
  pids+=($!)
  WAIT_FOR_LOGS="$log"
  _kolmd_log=$log _kolmd_dir=$stdir
  _have_port() { [ -n "$(logged_port "$_kolmd_log" "PROXY: external 9P server up on tcp port")" ]; }
  wait_for "kolmd's 9P port" _have_port
  port=$(logged_port "$log" "PROXY: external 9P server up on tcp port")
  store=$(tr -d ' \n' <"$stdir/store-uuid")
  _served() { grep -q "SERVER: $store: started -- " "$_kolmd_log" &&
    "$build/kolmtool" -s "$_kolmd_dir/sock" -c pwd >/dev/null 2>&1; }
  wait_for "the store's service" _served
}
