#!/bin/sh
# In the guest: runs the POSIX steps on a local ext4 directory, then on 9P
# mounts of SERVER:PORT in every mode given (all modes at once, each in its
# own directory), and prints one line per step and mode:
#   RESULT posix/<mode>/<step> PASS|FAIL [expected ... got ...]
#
#   guest_posix.sh SERVER PORT ANAME MODE...
# A MODE is a comma-separated list of mount options added to
# trans=tcp,port=PORT,version=9p2000.L (e.g. "access=user,cache=none,msize=8192").
set -u
here="$(dirname "$0")"
server="$1"
port="$2"
aname="$3"
shift 3

# The reference: ext4 (tmpfs of this kernel has no user extended attributes).
truncate -s 256M /tmp/ref.img
mkfs.ext4 -q -F -b 4096 -I 256 /tmp/ref.img
mkdir -p /tmp/ref
mount -o loop /tmp/ref.img /tmp/ref
mkdir /tmp/ref/posix
python3 "$here/posix_steps.py" /tmp/ref/posix >/tmp/ref.txt 2>/tmp/ref.err &

n=0
for mode in "$@"; do
  n=$((n + 1))
  mnt="/tmp/mnt-$n"
  mkdir -p "$mnt"
  if ! mount -t 9p -o "trans=tcp,port=$port,version=9p2000.L,aname=$aname,$mode" "$server" "$mnt"; then
    echo "RESULT posix/$mode/mount FAIL"
    continue
  fi
  (
    dir="$mnt/posix-$n"
    rm -rf "$dir" 2>/dev/null
    mkdir "$dir" && python3 "$here/posix_steps.py" "$dir" >"/tmp/got-$n.txt" 2>"/tmp/got-$n.err"
    rmdir "$dir" 2>/dev/null
  ) &
done
wait
umount /tmp/ref

n=0
for mode in "$@"; do
  n=$((n + 1))
  mnt="/tmp/mnt-$n"
  [ -f "/tmp/got-$n.txt" ] || continue
  sed 's/^/  stderr: /' "/tmp/got-$n.err" | head -20
  # Both lists name the same steps in the same order.
  while read -r _ name expected; do
    got="$(sed -n "s/^STEP $name //p" "/tmp/got-$n.txt")"
    if [ "$got" = "$expected" ]; then
      echo "RESULT posix/$mode/$name PASS"
    else
      echo "RESULT posix/$mode/$name FAIL expected $expected got ${got:-nothing}"
    fi
  done </tmp/ref.txt
  umount "$mnt" || umount -l "$mnt"
done
