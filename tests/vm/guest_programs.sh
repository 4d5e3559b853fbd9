#!/bin/sh
# In the guest: real programs on a 9P mount of SERVER:PORT, one line each:
#   RESULT prog/<name> PASS|FAIL
# with the failing program's last lines of output above a FAIL.
#
#   guest_programs.sh SERVER PORT ANAME SRC [MODE]
# SRC is a source tree with a git repository (the checkout this runs from);
# MODE adds mount options (default access=user,cache=none).
set -u
server="$1"
port="$2"
aname="$3"
src="$4"
mode="${5:-access=user,cache=none}"
mnt=/tmp/prog-mnt
mkdir -p "$mnt"
if ! mount -t 9p -o "trans=tcp,port=$port,version=9p2000.L,aname=$aname,$mode" "$server" "$mnt"; then
  echo "RESULT prog/mount FAIL"
  exit 0
fi
w="$mnt/programs"
rm -rf "$w" 2>/dev/null
mkdir -p "$w"
export GIT_CONFIG_NOSYSTEM=1 HOME=/tmp

# run NAME CMD...: the command's status decides; its output is kept.
run() {
  name="$1"
  shift
  start=$(date +%s)
  if "$@" >"/tmp/$name.out" 2>&1; then
    echo "RESULT prog/$name PASS ($(($(date +%s) - start)) s)"
  else
    tail -n 15 "/tmp/$name.out" | sed "s/^/  $name: /"
    echo "RESULT prog/$name FAIL"
  fi
}

tree="$src/kolm"
run cp-a sh -c "cp -a '$tree' '$w/tree' && diff -r '$tree' '$w/tree'"
run tar-round-trip sh -c "tar -C '$src' -cf '$w/t.tar' kolm && mkdir '$w/untar' &&
  tar -C '$w/untar' -xf '$w/t.tar' && diff -r '$tree' '$w/untar/kolm'"
run git sh -c "git -c safe.directory='*' clone -q --no-local '$src' '$w/repo' &&
  cd '$w/repo' && git fsck --full --no-progress && echo change >>README.md &&
  git -c user.name=kolm -c user.email=kolm@example.com commit -q -am 'a change' &&
  git fsck --full --no-progress && test \$(git rev-list --count HEAD) -gt 1 &&
  git status --porcelain | wc -l | grep -qx 0"
run sqlite3 sh -c "
  sqlite3 '$w/db.sqlite' 'PRAGMA journal_mode=DELETE; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);' &&
  i=0; while [ \$i -lt 50 ]; do
    sqlite3 '$w/db.sqlite' \"BEGIN; INSERT INTO t(v) VALUES (hex(randomblob(500))); INSERT INTO t(v) VALUES ('x'); DELETE FROM t WHERE v = 'x'; COMMIT;\" || exit 1
    i=\$((i + 1))
  done &&
  test \"\$(sqlite3 '$w/db.sqlite' 'PRAGMA integrity_check;')\" = ok &&
  test \"\$(sqlite3 '$w/db.sqlite' 'SELECT count(*) FROM t;')\" = 50"
run fio-verify fio --name=verify --directory="$w" --rw=randwrite --bs=4k --size=16m \
  --ioengine=psync --verify=crc32c --do_verify=1 --verify_fatal=1 --fsync=64
run stress-ng sh -c "cd '$w' && stress-ng --verify --temp-path '$w' --timeout 4s \
  --dir 1 --dentry 1 --rename 1 --link 1 --symlink 1 --hdd 1 --hdd-bytes 4m --chmod 1 --chown 1 \
  --fallocate 1 --fallocate-bytes 4m --xattr 1 --lockf 1 --flock 1 --filename 1 --dirdeep 1 \
  --seek 1 --seek-size 4m --readahead 1 --readahead-bytes 4m --metrics-brief"
loadfile=/usr/share/dbench/client.txt
[ -r "$loadfile" ] || loadfile="$(ls /usr/share/dbench/*.txt 2>/dev/null | head -1)"
run dbench dbench -D "$w" -c "$loadfile" -t 10 2
rm -rf "$w"
umount "$mnt" || umount -l "$mnt"
