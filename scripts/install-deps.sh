#!/usr/bin/env bash
# Installs every Debian package that building, running and testing KOLM needs.
# Idempotent: the package lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config python3
  libboost-dev libboost-context-dev libboost-regex-dev
  liburing-dev zlib1g-dev libisal-dev libssl-dev libgoogle-glog-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev liblmdb-dev fio socat jq openssl e2fsprogs
  rsync
  librocksdb-dev
  clang libclang-rt-14-dev
  rapidjson-dev
  libedit-dev
  # the S3 source's HTTP client
  libcurl4-openssl-dev
  tshark
  diod
  # the guest stage: the Linux kernel's 9P client in a QEMU guest, and the
  # programs it runs on the mount
  qemu-system-x86 linux-image-amd64 busybox-static
  sqlite3 stress-ng dbench git
  # the FUSE front end (kolmfs) and its benchmark's peer
  fuse3 libfuse3-dev bindfs
  # the process tests print the stacks of a daemon that does not stop
  gdb
  # the anti-virus tests' ICAP server: c-icap (with c-icap-client) and its
  # virus-scan service over clamd
  clamav-daemon clamdscan c-icap libc-icap-mod-virus-scan
  # the S3 source's tests: an object store with an S3 interface on loopback
  swift-proxy swift-account swift-container swift-object memcached
  # the cluster directory's tests: etcd members on loopback and their tool
  etcd-server etcd-client
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark's package asks whether non-root users may capture; answer no
# beforehand (the tests read capture files and need no capture rights).
if [[ " ${missing[*]} " == *" tshark "* ]]; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
