#!/usr/bin/env bash
# Three hosts on one machine: three network namespaces (hosts a, b, c at
# 10.77.0.1-3) on a bridge in a fourth namespace of their own (the switch;
# the host's netfilter does not see their traffic), each with an etcd member and a kolmd (own
# work directory, control socket, ports 1564/1565 inside the namespace, lease
# TTL 3 s), the stores' files in one storeDir they share. Needs root.
#
#   cluster.sh up DIR             make the namespaces, start etcd and kolmd;
#                                 DIR/env names them (sourced by clients)
#   cluster.sh run DIR CMD...     up, run CMD (CLUSTER_DIR set), then down;
#                                 down also when CMD or up fails
#   cluster.sh exec DIR H CMD...  run CMD in host H's namespace
#   cluster.sh kill DIR H         kill -9 H's kolmd
#   cluster.sh start DIR H        start H's kolmd again (its last log kept
#                                 as DIR/H/kolmd.log.N)
#   cluster.sh stop|cont DIR H    SIGSTOP / SIGCONT H's kolmd
#   cluster.sh cut|heal DIR H     take H's link down / up again
#   cluster.sh etcd-kill DIR H    kill -9 H's etcd member
#   cluster.sh etcd-start DIR H   start it again (same data directory)
#   cluster.sh etcd-leader DIR    print the host whose member leads
#   cluster.sh down DIR           stop everything, remove the namespaces
#
# Per host H: DIR/H/ (kolmd's work directory: kolm.settings, datastore.cfg,
# kolmd.log, kolmd.pid, sock), DIR/etcd-H/ (data, log, pid). DIR/stores is
# the hosts' storeDir, the stores' files. Names carry a per-run id (DIR/env:
# ID), so that several clusters may exist at once. Environment: KOLM_BIN
# (default build/), CLUSTER_KOLMD_ARGS (more kolmd arguments), CLUSTER_TTL
# (3), CLUSTER_TLS (1: each host gets a certificate and key of its own,
# DIR/tls/H.crt and H.key, named in its kolm.settings, and kolmd runs with
# --enableTLS 1: proxy to remote server traffic is TLS; DIR/env: TLS=1).
set -uo pipefail

cmd=${1:?command}
dir=${2:?cluster directory}
root="$(cd "$(dirname "$0")/../../.." && pwd)"
bin=${KOLM_BIN:-$root/build}
hosts=(a b c)
ttl=${CLUSTER_TTL:-3}

addr_of() {
  case "$1" in
  a) echo 10.77.0.1 ;;
  b) echo 10.77.0.2 ;;
  c) echo 10.77.0.3 ;;
  *)
    echo "cluster: no host '$1' (a, b or c)" >&2
    exit 2
    ;;
  esac
}

load_env() {
  if [ ! -f "$dir/env" ]; then
    echo "cluster: no cluster in $dir" >&2
    exit 1
  fi
  # shellcheck disable=SC1091
  . "$dir/env"
}

ns_of() { echo "kolm-$ID-$1"; }
# The switch's namespace: the bridge kb<ID> and the hosts' links kv<ID><H>.
sw() { ip netns exec "kolm-$ID-sw" "$@"; }

alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

kill_pidfile() {
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  kill -CONT "$pid" 2>/dev/null
  kill -9 "$pid" 2>/dev/null
  while alive "$pid"; do sleep 0.02; done
  rm -f "$f"
}

etcd_cluster_arg() {
  local s="" h
  for h in "${hosts[@]}"; do
    s+="${s:+,}$h=http://$(addr_of "$h"):2380"
  done
  echo "$s"
}

endpoints() {
  local s="" h
  for h in "${hosts[@]}"; do
    s+="${s:+,}http://$(addr_of "$h"):2379"
  done
  echo "$s"
}

start_etcd() {
  local h=$1 state=${2:-new} a
  a=$(addr_of "$h")
  mkdir -p "$dir/etcd-$h"
  ip netns exec "$(ns_of "$h")" setsid etcd --name "$h" --data-dir "$dir/etcd-$h/data" \
    --listen-peer-urls "http://$a:2380" --initial-advertise-peer-urls "http://$a:2380" \
    --listen-client-urls "http://$a:2379" --advertise-client-urls "http://$a:2379" \
    --initial-cluster "$(etcd_cluster_arg)" --initial-cluster-state "$state" \
    --initial-cluster-token "kolm-cluster-$ID" \
    --heartbeat-interval 50 --election-timeout 500 \
    >>"$dir/etcd-$h/log" 2>&1 </dev/null &
  echo $! >"$dir/etcd-$h/pid"
  disown $!
}

start_kolmd() {
  local h=$1 d=$dir/$1 n=1
  # kolmd starts its log afresh: the last one is kept as kolmd.log.N.
  if [ -f "$d/kolmd.log" ]; then
    while [ -f "$d/kolmd.log.$n" ]; do n=$((n + 1)); done
    mv "$d/kolmd.log" "$d/kolmd.log.$n"
  fi
  # shellcheck disable=SC2086
  ip netns exec "$(ns_of "$h")" setsid "$bin/kolmd" -d "$d" -s "$d/sock" --log "$d/kolmd.log" \
    --port9pint 1564 --port9pext 1565 --listenOnAllInterfaces ${CLUSTER_KOLMD_ARGS:-} \
    $([ "${TLS:-0}" = 1 ] && echo --enableTLS 1) \
    >>"$d/kolmd.out" 2>&1 </dev/null &
  echo $! >"$d/kolmd.pid"
  disown $!
}

# Waits up to 20 s for LINE in host H's log after byte offset OFF.
wait_log() {
  local h=$1 line=$2 off=${3:-0} t
  for ((t = 0; t < 400; t++)); do
    if tail -c +"$((off + 1))" "$dir/$h/kolmd.log" 2>/dev/null | grep -qF -- "$line"; then
      return 0
    fi
    alive "$(cat "$dir/$h/kolmd.pid" 2>/dev/null || echo 0)" || return 1
    sleep 0.05
  done
  return 1
}

log_size() { stat -c %s "$dir/$1/kolmd.log" 2>/dev/null || echo 0; }

down() {
  [ -f "$dir/env" ] || return 0
  . "$dir/env"
  local h
  for h in "${hosts[@]}"; do
    kill_pidfile "$dir/$h/kolmd.pid"
    kill_pidfile "$dir/etcd-$h/pid"
  done
  for h in "${hosts[@]}"; do
    # Whatever clients still run in the namespace go with it.
    local pids
    pids=$(ip netns pids "$(ns_of "$h")" 2>/dev/null)
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null
    ip netns del "$(ns_of "$h")" 2>/dev/null
  done
  # The bridge and the links go with the switch.
  ip netns del "$(ns_of sw)" 2>/dev/null
  rm -f "$dir/env"
}

# Host H formats its store S<H>: its files (the store and its lock file, an
# open-file lock that guards the store across the hosts) go to the shared
# storeDir, DIR/stores; datastore.cfg lists it in H's work directory.
format_store() {
  local h=$1 out uuid
  out=$(ip netns exec "$(ns_of "$h")" "$bin/kolmtool" -d "$dir/$h" --log "$dir/$h/format.log" -c format) || {
    echo "cluster: format on $h failed: $out" >&2
    return 1
  }
  uuid=$(printf '%s\n' "$out" | sed -n 's/^ROOT_MCS_UUID=//p' | head -n 1)
  [ -n "$uuid" ] && [ -f "$dir/stores/$uuid" ] || return 1
  echo "$uuid"
}

# Lists store U in host H's datastore.cfg too.
add_store() {
  local h=$1 u=$2 n cfg=$dir/$1/datastore.cfg
  n=$(sed -n 's/^numDatastores=//p' "$cfg")
  sed -i "s/^numDatastores=.*/numDatastores=$((n + 1))/" "$cfg"
  echo "datastore.$n.uuid=$u" >>"$cfg"
}

# A self-signed certificate and its key for host H, named in its settings.
make_tls() {
  local h=$1
  mkdir -p "$dir/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=host-$h" -keyout "$dir/tls/$h.key" -out "$dir/tls/$h.crt" >/dev/null 2>&1 || {
    echo "cluster: openssl could not make $h's certificate" >&2
    return 1
  }
  printf 'kolmTLSCert=%s\nkolmTLSPkey=%s\n' "$dir/tls/$h.crt" "$dir/tls/$h.key" \
    >>"$dir/$h/kolm.settings"
}

up() {
  if [ -f "$dir/env" ]; then
    echo "cluster: $dir already holds a cluster" >&2
    return 1
  fi
  ip netns list >/dev/null 2>&1 || {
    echo "cluster: ip netns is not available" >&2
    return 1
  }
  mkdir -p "$dir/stores"
  # Four hex digits: interface names stay within 15 bytes ("kvXXXXa").
  ID=$(printf '%04x' $(((RANDOM ^ $$) & 0xffff)))
  while [ -e "/run/netns/$(ns_of sw)" ]; do
    ID=$(printf '%04x' $((RANDOM & 0xffff)))
  done
  echo "ID=$ID" >"$dir/env"
  ip netns add "$(ns_of sw)" || return 1
  # A machine that filters bridged traffic through its firewall (Docker's
  # setting) would do so here too, which no switch between hosts does: off
  # in this namespace alone.
  local f
  for f in iptables ip6tables arptables; do
    sw sysctl -qw "net.bridge.bridge-nf-call-$f=0" 2>/dev/null
  done
  sw ip link add "kb$ID" type bridge || return 1
  sw ip link set "kb$ID" up || return 1
  local h ns
  for h in "${hosts[@]}"; do
    ns=$(ns_of "$h")
    ip netns add "$ns" || return 1
    sw ip link add "kv$ID$h" type veth peer name eth0 netns "$ns" || return 1
    sw ip link set "kv$ID$h" master "kb$ID" up || return 1
    ip netns exec "$ns" ip link set lo up || return 1
    ip netns exec "$ns" ip addr add "$(addr_of "$h")/24" dev eth0 || return 1
    ip netns exec "$ns" ip link set eth0 up || return 1
    echo "NS_${h^^}=$ns" >>"$dir/env"
    echo "ADDR_${h^^}=$(addr_of "$h")" >>"$dir/env"
  done
  echo "ENDPOINTS=$(endpoints)" >>"$dir/env"
  for h in "${hosts[@]}"; do
    start_etcd "$h"
  done
  local t ok=0
  for ((t = 0; t < 200; t++)); do
    if ip netns exec "$(ns_of a)" env ETCDCTL_API=3 etcdctl --endpoints "$(endpoints)" \
      --command-timeout=1s endpoint health >/dev/null 2>&1; then
      ok=1
      break
    fi
    sleep 0.1
  done
  if [ $ok = 0 ]; then
    echo "cluster: etcd found no quorum (see $dir/etcd-*/log)" >&2
    return 1
  fi
  for h in "${hosts[@]}"; do
    mkdir -p "$dir/$h"
    cat >"$dir/$h/kolm.settings" <<EOF
directoryEndpoints=$(endpoints)
directoryLeaseTtlSec=$ttl
directoryRequestTimeoutMs=1000
hostName=host-$h
hostAddress=$(addr_of "$h")
storeDir=$dir/stores
EOF
    if [ "${CLUSTER_TLS:-0}" = 1 ]; then
      make_tls "$h" || return 1
    fi
  done
  if [ "${CLUSTER_TLS:-0}" = 1 ]; then
    TLS=1
    echo "TLS=1" >>"$dir/env"
  fi
  # One store per host, formatted in its namespace: the directory learns of it.
  for h in "${hosts[@]}"; do
    local u
    mkdir -p "$dir/$h"
    u=$(format_store "$h") || return 1
    echo "STORE_${h^^}=$u" >>"$dir/env"
  done
  . "$dir/env"
  # c may serve b's store.
  add_store c "$STORE_B" || return 1
  # One after the other: b claims SB before c, which lists it too, starts.
  for h in "${hosts[@]}"; do
    start_kolmd "$h"
    local s=STORE_${h^^}
    if ! wait_log "$h" "SERVER: ${!s}: started -- "; then
      echo "cluster: kolmd on $h did not start its store; its log ends:" >&2
      grep -E "DISCO|CNTRLR|SERVER|MNGR" "$dir/$h/kolmd.log" | tail -n 15 >&2
      return 1
    fi
  done
}

case "$cmd" in
up)
  trap 'down; exit 1' INT TERM
  if ! up; then
    down
    exit 1
  fi
  ;;
run)
  shift 2
  trap 'down' EXIT
  trap 'exit 1' INT TERM
  up || exit 1
  CLUSTER_DIR=$dir "$@"
  ;;
exec)
  load_env
  h=${3:?host}
  shift 3
  exec ip netns exec "$(ns_of "$h")" "$@"
  ;;
kill)
  load_env
  kill_pidfile "$dir/${3:?host}/kolmd.pid"
  ;;
start)
  load_env
  h=${3:?host}
  start_kolmd "$h"
  ;;
stop)
  load_env
  kill -STOP "$(cat "$dir/${3:?host}/kolmd.pid")"
  ;;
cont)
  load_env
  kill -CONT "$(cat "$dir/${3:?host}/kolmd.pid")"
  ;;
cut)
  load_env
  sw ip link set "kv$ID${3:?host}" down
  ;;
heal)
  load_env
  sw ip link set "kv$ID${3:?host}" up
  ;;
etcd-kill)
  load_env
  kill_pidfile "$dir/etcd-${3:?host}/pid"
  ;;
etcd-start)
  load_env
  start_etcd "${3:?host}" existing
  ;;
etcd-leader)
  load_env
  for h in "${hosts[@]}"; do
    [ -f "$dir/etcd-$h/pid" ] || continue
    if ip netns exec "$(ns_of "$h")" env ETCDCTL_API=3 etcdctl \
      --endpoints "http://$(addr_of "$h"):2379" --command-timeout=1s endpoint status -w json \
      2>/dev/null |
      python3 -c 'import json,sys; s=json.load(sys.stdin)[0]["Status"]; sys.exit(0 if s["leader"]==s["header"]["member_id"] else 1)'; then
      echo "$h"
      exit 0
    fi
  done
  exit 1
  ;;
down)
  down
  ;;
*)
  echo "usage: $0 up|run|exec|kill|start|stop|cont|cut|heal|etcd-kill|etcd-start|etcd-leader|down DIR [HOST] [CMD...]" >&2
  exit 2
  ;;
esac
