#!/usr/bin/env bash
# Runs a command as root inside a small QEMU guest whose Linux kernel has the
# 9P client (Debian's linux-image-amd64 modules). The guest sees the host's
# root file system read-only, a tmpfs on /tmp, and the work directory WORK
# read-write at the same path, so it runs the host's own programs on the
# host's own files. It reaches the host's loopback as 10.0.2.2.
#
#   scripts/vm-9p-client.sh [--timeout S] [--cpus N] [--mem MB] WORK CMD...
#
# CMD runs with WORK as its working directory; the script exits with its exit
# status (124 when the guest ran out of time, 125 when it never reported).
# The guest's console goes to standard output and to WORK/console.log.
set -euo pipefail

timeout_s=600
cpus=2
mem=2048
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) timeout_s="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --mem) mem="$2"; shift 2 ;;
    --) shift; break ;;
    -*) echo "vm-9p-client: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "usage: vm-9p-client.sh [--timeout S] [--cpus N] [--mem MB] WORK CMD..." >&2
  exit 2
fi
work="$(realpath "$1")"
shift
case "$work" in
  /tmp|/tmp/*) echo "vm-9p-client: WORK must not be under /tmp (the guest's /tmp is its own)" >&2; exit 2 ;;
esac
mkdir -p "$work"

root="$(cd "$(dirname "$0")/.." && pwd)"
kver="${KOLM_VM_KERNEL:-$(ls /lib/modules | grep -E -- '-amd64$' | sort -V | tail -1)}"
kernel="/boot/vmlinuz-$kver"
if [ -z "$kver" ] || [ ! -r "$kernel" ]; then
  echo "vm-9p-client: no Debian amd64 kernel (install linux-image-amd64)" >&2
  exit 2
fi

# The initramfs depends only on the kernel and busybox; it is made once per
# kernel version and reused.
cache="${KOLM_VM_CACHE:-$root/build/vm}"
initrd="$cache/initramfs-$kver.cpio.gz"
if [ ! -s "$initrd" ] || [ "$0" -nt "$initrd" ]; then
  mkdir -p "$cache"
  stage="$(mktemp -d "$cache/stage.XXXXXX")"
  trap 'rm -rf "$stage"' EXIT
  mkdir -p "$stage"/{bin,dev,proc,sys,host,mods}
  cp /bin/busybox "$stage/bin/busybox"
  ln -s busybox "$stage/bin/sh"
  mods=()
  for m in 9p 9pnet_virtio 9pnet_fd virtio_pci virtio_net ext4 loop; do
    while read -r _ path _; do
      [ -n "$path" ] || continue
      name="$(basename "$path")"
      if [[ " ${mods[*]-} " != *" $name "* ]]; then
        mods+=("$name")
        case "$path" in
          *.xz) xz -dc "$path" >"$stage/mods/${name%.xz}" ;;
          *.zst) zstd -qdc "$path" >"$stage/mods/${name%.zst}" ;;
          *) cp "$path" "$stage/mods/$name" ;;
        esac
      fi
    done < <(modprobe -S "$kver" --show-depends "$m" | grep '^insmod')
  done
  printf '%s\n' "${mods[@]}" | sed -e 's/\.xz$//' -e 's/\.zst$//' >"$stage/mods/order"
  cat >"$stage/init" <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /mods/order); do insmod /mods/$m || echo "KOLM-VM: insmod $m failed"; done
arg() { sed -n "s/.*kolm\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
work="$(arg work)"
mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host || echo "KOLM-VM: host root mount failed"
mount --rbind /proc /host/proc
mount --rbind /sys /host/sys
mount --rbind /dev /host/dev
mount -t tmpfs tmpfs /host/tmp
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 work "/host$work" || echo "KOLM-VM: work mount failed"
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
echo "KOLM-VM: ready"
chroot /host /usr/bin/env -i HOME=/tmp PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
  TERM=dumb LANG=C.UTF-8 /bin/sh -c "cd '$work' && exec /bin/bash ./.vm-cmd" </dev/console
echo "KOLM-VM-EXIT $?"
sync
poweroff -f
EOF
  chmod +x "$stage/init"
  (cd "$stage" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  rm -rf "$stage"
  trap - EXIT
fi

# The command, quoted, for the guest's shell.
{
  printf '#!/bin/bash\n'
  printf '%q ' "$@"
  printf '\n'
} >"$work/.vm-cmd"

log="$work/console.log"
: >"$log"
set +e
timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 \
  -accel tcg -cpu max -smp "$cpus" -m "$mem" \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 kolm.work=$work" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$work,mount_tag=work,security_model=none" \
  -netdev user,id=n0 -device virtio-net-pci,netdev=n0 \
  -display none -monitor none -serial stdio -no-reboot </dev/null 2>&1 |
  stdbuf -oL tr -d '\r' | tee "$log"
qrc=${PIPESTATUS[0]}
set -e
rm -f "$work/.vm-cmd"
if [ "$qrc" = 124 ] || [ "$qrc" = 137 ]; then
  echo "vm-9p-client: the guest ran out of its ${timeout_s} s" >&2
  exit 124
fi
rc="$(sed -n 's/^KOLM-VM-EXIT \([0-9]*\)$/\1/p' "$log" | tail -1)"
if [ -z "$rc" ]; then
  echo "vm-9p-client: the guest did not report an exit status (qemu exit $qrc)" >&2
  exit 125
fi
exit "$rc"
