#!/usr/bin/env bash
# A throw-away object store with an S3 interface on loopback, for the S3
# source's tests: one account, one container and one object server (rings of
# one replica, one device), a proxy with the S3 middleware and a tempauth user,
# and a memcached, all on free ports, all state under DIR.
#   s3_server.sh start DIR   prints endpoint=, region=, access_key=, secret_key=
#   s3_server.sh start DIR [PID]  also ends them once process PID is gone
#   s3_server.sh stop DIR    ends the processes the start left in DIR/pids
set -euo pipefail
export no_proxy="*"

cmd=${1:-}
dir=${2:-}
owner=${3:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
PY=/usr/bin/python3

stop() {
  if [ -f "$dir/watcher" ]; then
    kill "$(cat "$dir/watcher")" 2>/dev/null || true
    rm -f "$dir/watcher"
  fi
  if [ -f "$dir/pids" ]; then
    while read -r pid; do
      kill "$pid" 2>/dev/null || true
    done <"$dir/pids"
    for _ in $(seq 50); do
      alive=0
      while read -r pid; do
        if kill -0 "$pid" 2>/dev/null; then alive=1; fi
      done <"$dir/pids"
      [ "$alive" = 0 ] && break
      sleep 0.1
    done
    while read -r pid; do
      kill -9 "$pid" 2>/dev/null || true
    done <"$dir/pids"
    rm -f "$dir/pids"
  fi
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi
if [ "$cmd" != start ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
for prog in swift-proxy-server swift-account-server swift-container-server \
  swift-object-server swift-ring-builder memcached; do
  if ! command -v "$prog" >/dev/null; then
    echo "s3_server: $prog is not installed" >&2
    exit 3
  fi
done

mkdir -p "$dir/srv/d1" "$dir/log"
: >"$dir/pids"
user=$(id -un)
read -r mport aport cport oport pport < <($PY - <<'PYEOF'
import socket
socks = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PYEOF
)

for kind in account container object; do
  case $kind in
    account) port=$aport ;;
    container) port=$cport ;;
    object) port=$oport ;;
  esac
  swift-ring-builder "$dir/$kind.builder" create 4 1 1 >/dev/null
  swift-ring-builder "$dir/$kind.builder" add "r1z1-127.0.0.1:$port/d1" 100 >/dev/null
  swift-ring-builder "$dir/$kind.builder" rebalance >/dev/null || true
  cat >"$dir/$kind-server.conf" <<CONF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $port
workers = 0
user = $user
swift_dir = $dir
devices = $dir/srv
mount_check = false
log_name = $kind

[pipeline:main]
pipeline = $kind-server

[app:$kind-server]
use = egg:swift#$kind
CONF
done

cat >"$dir/proxy-server.conf" <<CONF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $pport
workers = 0
user = $user
swift_dir = $dir
log_name = proxy

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
allow_account_management = true

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin

[filter:s3api]
use = egg:swift#s3api
location = us-east-1

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$mport

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:copy]
use = egg:swift#copy
CONF

memcached -l 127.0.0.1 -p "$mport" -U 0 -u "$user" -m 16 >"$dir/log/memcached" 2>&1 &
echo $! >>"$dir/pids"
for kind in account container object proxy; do
  $PY "$(command -v swift-$kind-server)" "$dir/$kind-server.conf" -v >"$dir/log/$kind" 2>&1 &
  echo $! >>"$dir/pids"
done

# Ready when an object can be written through the proxy, which needs every
# server; the probe is removed again.
probe() {
  local token
  token=$(curl -sf -D - -o /dev/null -H "X-Auth-User: test:tester" -H "X-Auth-Key: testing" \
    "http://127.0.0.1:$pport/auth/v1.0" | tr -d '\r' | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p')
  [ -n "$token" ] || return 1
  local base="http://127.0.0.1:$pport/v1/AUTH_test/probe"
  curl -sf -o /dev/null -X PUT -H "X-Auth-Token: $token" "$base" &&
    curl -sf -o /dev/null -X PUT -H "X-Auth-Token: $token" --data-binary probe "$base/object" &&
    curl -sf -o /dev/null -X DELETE -H "X-Auth-Token: $token" "$base/object" &&
    curl -sf -o /dev/null -X DELETE -H "X-Auth-Token: $token" "$base"
}
for _ in $(seq 300); do
  if probe; then
    if [ -n "$owner" ]; then
      (
        trap - TERM
        while kill -0 "$owner" 2>/dev/null; do sleep 1; done
        rm -f "$dir/watcher"
        stop
      ) </dev/null >/dev/null 2>&1 &
      echo $! >"$dir/watcher"
    fi
    echo "endpoint=http://127.0.0.1:$pport"
    echo "region=us-east-1"
    echo "access_key=test:tester"
    echo "secret_key=testing"
    exit 0
  fi
  sleep 0.1
done
echo "s3_server: no object could be written within 30 s; logs in $dir/log" >&2
stop
exit 1
