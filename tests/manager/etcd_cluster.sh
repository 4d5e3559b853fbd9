#!/usr/bin/env bash
# A three-member etcd cluster on free loopback ports in a scratch directory,
# for the directory client's tests.
#
#   etcd_cluster.sh start DIR [tls]
#                                 start members 0..2, wait for a leader; writes
#                                 DIR/endpoints (client URLs, comma list) and
#                                 DIR/member<i>.{pid,client,log}; with "tls"
#                                 clients speak TLS and must show a certificate
#                                 of the CA DIR/tls/ca.pem (client.pem and
#                                 client.key there)
#   etcd_cluster.sh kill DIR I    kill -9 member I
#   etcd_cluster.sh freeze DIR I  SIGSTOP member I (stop kills it still)
#   etcd_cluster.sh leader DIR    print the index of the current leader
#   etcd_cluster.sh compact DIR R compact the history up to revision R
#   etcd_cluster.sh revoke DIR ID revoke the lease ID (hexadecimal)
#   etcd_cluster.sh stop DIR      kill every member (also those already gone)
set -uo pipefail

cmd=${1:?command}
dir=${2:?scratch directory}
members=3

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

endpoints() { cat "$dir/endpoints"; }

# True while the process lives (a zombie counts as gone).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_all() {
  for ((i = 0; i < members; i++)); do
    if [ -f "$dir/member$i.pid" ]; then
      kill -9 "$(cat "$dir/member$i.pid")" 2>/dev/null
    fi
  done
  for ((i = 0; i < members; i++)); do
    if [ -f "$dir/member$i.pid" ]; then
      while alive "$(cat "$dir/member$i.pid")"; do sleep 0.05; done
      rm -f "$dir/member$i.pid"
    fi
  done
}

# The process the cluster is for: the nearest ancestor that is no shell (a
# test that runs this script through system()).
owner_pid() {
  local p=$PPID comm
  while comm=$(cat "/proc/$p/comm" 2>/dev/null); do
    case "$comm" in
    sh | bash | dash) p=$(awk '{print $4}' "/proc/$p/stat") ;;
    *) break ;;
    esac
  done
  echo "$p"
}

# Kills the members once the owner is gone, so that a test that dies or is
# killed leaves no etcd behind.
watch_owner() {
  local owner start
  owner=$(owner_pid)
  start=$(awk '{print $22}' "/proc/$owner/stat" 2>/dev/null) || return 0
  setsid bash -c '
    owner=$1 start=$2 dir=$3
    while [ "$(awk "{print \$22}" "/proc/$owner/stat" 2>/dev/null)" = "$start" ]; do sleep 1; done
    for f in "$dir"/member*.pid; do [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null; done
  ' _ "$owner" "$start" "$dir" >/dev/null 2>&1 </dev/null &
}

# A CA, a server certificate for 127.0.0.1 and a client certificate.
make_certs() {
  local t=$dir/tls
  mkdir -p "$t"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kolm-test-ca \
    -keyout "$t/ca.key" -out "$t/ca.pem" 2>/dev/null
  for who in server client; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$who" \
      -keyout "$t/$who.key" -out "$t/$who.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' >"$t/$who.ext"
    openssl x509 -req -in "$t/$who.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial \
      -days 2 -extfile "$t/$who.ext" -out "$t/$who.pem" 2>/dev/null
  done
}

case "$cmd" in
start)
  mkdir -p "$dir"
  trap 'stop_all' ERR
  scheme=http
  tls_args=()
  ctl_args=()
  if [ "${3:-}" = tls ]; then
    make_certs
    scheme=https
    tls_args=(--cert-file "$dir/tls/server.pem" --key-file "$dir/tls/server.key"
      --client-cert-auth --trusted-ca-file "$dir/tls/ca.pem")
    ctl_args=(--cacert "$dir/tls/ca.pem" --cert "$dir/tls/client.pem" --key "$dir/tls/client.key")
  fi
  # The ports are free when picked; should another process take one before
  # etcd binds it, that member exits and the cluster starts again on others.
  for ((try = 0; try < 3; try++)); do
    rm -rf "$dir"/data*
    cluster=""
    for ((i = 0; i < members; i++)); do
      peer[$i]=$(free_port)
      client[$i]=$(free_port)
      cluster+="${cluster:+,}m$i=http://127.0.0.1:${peer[$i]}"
    done
    eps=""
    for ((i = 0; i < members; i++)); do
      setsid etcd --name "m$i" --data-dir "$dir/data$i" \
        --listen-peer-urls "http://127.0.0.1:${peer[$i]}" \
        --initial-advertise-peer-urls "http://127.0.0.1:${peer[$i]}" \
        --listen-client-urls "$scheme://127.0.0.1:${client[$i]}" \
        --advertise-client-urls "$scheme://127.0.0.1:${client[$i]}" "${tls_args[@]}" \
        --initial-cluster "$cluster" --initial-cluster-state new \
        --initial-cluster-token "kolm-test-$$" \
        --heartbeat-interval 50 --election-timeout 500 \
        >"$dir/member$i.log" 2>&1 </dev/null &
      echo $! >"$dir/member$i.pid"
      echo "$scheme://127.0.0.1:${client[$i]}" >"$dir/member$i.client"
      eps+="${eps:+,}$scheme://127.0.0.1:${client[$i]}"
    done
    echo "$eps" >"$dir/endpoints"
    for ((t = 0; t < 200; t++)); do
      if ETCDCTL_API=3 etcdctl --endpoints "$eps" "${ctl_args[@]}" --command-timeout=1s \
        endpoint health >/dev/null 2>&1; then
        watch_owner
        exit 0
      fi
      gone=0
      for ((i = 0; i < members; i++)); do
        alive "$(cat "$dir/member$i.pid")" || gone=1
      done
      [ $gone = 0 ] || break
      sleep 0.1
    done
    stop_all
  done
  echo "etcd_cluster: no healthy cluster in $dir (see member*.log)" >&2
  exit 1
  ;;
kill)
  i=${3:?member}
  pid=$(cat "$dir/member$i.pid")
  kill -9 "$pid"
  while alive "$pid"; do sleep 0.05; done
  rm -f "$dir/member$i.pid"
  ;;
freeze)
  i=${3:?member}
  kill -STOP "$(cat "$dir/member$i.pid")"
  ;;
leader)
  for ((i = 0; i < members; i++)); do
    [ -f "$dir/member$i.pid" ] || continue
    if ETCDCTL_API=3 etcdctl --endpoints "$(cat "$dir/member$i.client")" --command-timeout=1s \
      endpoint status -w json 2>/dev/null |
      python3 -c 'import json,sys; s=json.load(sys.stdin)[0]["Status"]; sys.exit(0 if s["leader"]==s["header"]["member_id"] else 1)'; then
      echo "$i"
      exit 0
    fi
  done
  exit 1
  ;;
compact)
  rev=${3:?revision}
  ETCDCTL_API=3 etcdctl --endpoints "$(endpoints)" --command-timeout=2s compact "$rev" >/dev/null
  ;;
revoke)
  id=${3:?lease}
  ETCDCTL_API=3 etcdctl --endpoints "$(endpoints)" --command-timeout=2s lease revoke "$id" >/dev/null
  ;;
stop)
  stop_all
  ;;
*)
  echo "usage: $0 start|kill|freeze|leader|compact|revoke|stop DIR [ARG]" >&2
  exit 2
  ;;
esac
