#!/bin/sh
# In the guest: fio writes and verifies a file through SERVER:PORT while the
# host kills and restarts the store's server behind the proxy. The host
# restarts it once it sees WORK/fio-started and then writes WORK/restarted.
#   guest_restart.sh SERVER PORT ANAME WORK
set -u
server="$1"
port="$2"
aname="$3"
work="$4"
mnt=/tmp/restart-mnt
mkdir -p "$mnt"
if ! mount -t 9p -o "trans=tcp,port=$port,version=9p2000.L,aname=$aname,access=user,cache=none" "$server" "$mnt"; then
  echo "RESULT restart/mount FAIL"
  exit 0
fi
mkdir -p "$mnt/restart"
common="--name=restart --directory=$mnt/restart --bs=4k --size=16m --ioengine=psync --verify=crc32c --verify_fatal=1"
touch "$work/fio-started"
# Write and verify until the server has been restarted, then once more; the
# kill lands a few seconds into the first run.
ok=1
runs=0
while :; do
  runs=$((runs + 1))
  if ! fio $common --rw=randwrite --do_verify=1 --fsync=32 >/tmp/fio-restart.out 2>&1; then
    tail -n 15 /tmp/fio-restart.out | sed 's/^/  fio: /'
    ok=0
    break
  fi
  [ -e "$work/restarted" ] && [ -e "$work/after" ] && break
  [ -e "$work/restarted" ] && touch "$work/after"
  [ "$runs" -lt 30 ] || break
done
if [ "$ok" = 1 ] && [ -e "$work/after" ]; then
  echo "RESULT restart/fio-write-verify PASS ($runs runs)"
else
  [ -e "$work/restarted" ] || echo "  fio: the server was not restarted during $runs runs"
  echo "RESULT restart/fio-write-verify FAIL"
fi
# Read back once more, after the restart, from a fresh open.
if fio $common --rw=randwrite --verify_only >/tmp/fio-verify.out 2>&1; then
  echo "RESULT restart/fio-verify-after PASS"
else
  tail -n 15 /tmp/fio-verify.out | sed 's/^/  fio: /'
  echo "RESULT restart/fio-verify-after FAIL"
fi
rm -rf "$mnt/restart"
umount "$mnt" || umount -l "$mnt"
