#!/bin/sh
# In the guest: the POSIX table in every mode and the real programs, at once
# (their directories differ), against one server.
#   guest_all.sh SERVER PORT ANAME SRC
set -u
here="$(dirname "$0")"
sh "$here/guest_programs.sh" "$1" "$2" "$3" "$4" >/tmp/programs.log 2>&1 &
sh "$here/guest_posix.sh" "$1" "$2" "$3" \
  "access=user,cache=none,msize=65536" \
  "access=any,uname=root,cache=loose,msize=8192" \
  "access=user,cache=mmap,msize=8192" \
  "access=any,uname=root,cache=none,msize=65536"
wait
cat /tmp/programs.log
