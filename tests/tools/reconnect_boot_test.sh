#!/usr/bin/env bash
# A virtual machine reads its CD-ROM, or writes onto its hard disk, through a share that loses
# its connection: mirrane-device runs inside a network namespace that the test makes (a veth
# pair to this one), mirrane-share shares an ISO image with it from outside, and QEMU (TCG)
# boots the boot image's kernel and initramfs with the device's export as its CD-ROM; the initramfs reads the whole disc over and
# over and prints each pass's checksum. Meanwhile the test drops the library's connection (the
# device's SIGUSR1), restarts mirrane-share, and silences the connection for 5 s and for 20 s
# with nftables rules inside the namespace. Every checksum is right, every outage is followed by
# further passes, and the guest's kernel logs no error, time-out or reset.
# With "writes", the share is a FAT disk image with write support and the guest writes files of
# random bytes onto it through the same outages, printing each file's checksum; afterwards every
# file in the image has the checksum of its last write, and the file system is clean.
#   reconnect_boot_test.sh DEVICE_BIN SHARE_BIN BOOT_IMAGE_SCRIPT [reads|writes]
# Fails when QEMU or a tool is missing (the configure checks for them); exits 77 (skipped) only
# when no kernel package is to be had here.
set -euo pipefail

device_bin=$1
share_bin=$2
boot_image=$3
mode=${4:-reads}
script_name=reconnect_boot_test
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"

skip() {
  echo "skipped: $*"
  exit 77
}
PATH=$PATH:/usr/sbin:/sbin
case $mode in
  reads) tools=(qemu-system-x86_64 ip nft genisoimage) ;;
  writes) tools=(qemu-system-x86_64 ip nft mkfs.vfat fsck.fat mcopy) ;;
  *)
    echo "usage: reconnect_boot_test.sh DEVICE_BIN SHARE_BIN BOOT_IMAGE_SCRIPT [reads|writes]"
    exit 2
    ;;
esac
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/setup)"; exit 1; }
done
export MTOOLS_SKIP_CHECK=1

# shellcheck source=SCRIPTDIR/../../scripts/boot-image
source "$boot_image"
if ! boot_image_build; then
  compgen -G "$boot_image_dir/linux-image-*.deb" >/dev/null ||
    skip "no kernel package in $boot_image_dir and apt-get download could not fetch one"
  echo "FAILED: scripts/boot-image could not build the kernel and initramfs"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-reconnect-boot.XXXXXX")
space=mirrane-rb-$$
outside=
device_pid=
share_pid=
vm_pid=
at_exit 'rm -rf "$work"'
at_exit '[[ -n $outside ]] && ip link del "$outside" 2>/dev/null; ip netns del "$space" 2>/dev/null'
at_exit 'stop_process "$vm_pid" TERM'
at_exit 'stop_process "$share_pid" INT'
at_exit 'stop_process "$device_pid" TERM'
fail() {
  echo "FAILED: $*"
  for log in "$work/device.log" "$work"/share*.log "$work/console.log"; do
    [[ -f $log ]] && { echo "--- $log"; tr -d '\r' <"$log" | tail -n 40; }
  done
  exit 1
}

read -r outside net < <(veth_namespace "$space" 214) || true
[[ -n ${net:-} ]] || fail "could not make the network namespace $space"

if [[ $mode == reads ]]; then
  # The disc: 12 MiB of random data in an ISO 9660 image.
  mkdir "$work/tree"
  head -c $((12 * 1024 * 1024)) /dev/urandom >"$work/tree/data.bin"
  genisoimage -quiet -V RECONNECT -o "$work/disc.iso" "$work/tree"
  sum=$(md5sum <"$work/disc.iso" | cut -d' ' -f1)
  medium=(--image "$work/disc.iso")
  drive_options=media=cdrom,format=raw,readonly=on
  marker=Pass
else
  # The disk: an empty FAT file system of 64 MiB.
  truncate -s 64M "$work/disk.img"
  mkfs.vfat -n RECONNECT "$work/disk.img" >/dev/null
  medium=(--image "$work/disk.img" --as disk --write --yes)
  drive_options=format=raw
  marker=Write
fi

password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
MIRRANE_DEVICE_PASSWORD=$password ip netns exec "$space" "$device_bin" --listen "$net.2:0" \
  --nbd "$net.2:0" --ports-file "$work/device.ports" --user boot --dead-peer 6 --verbose \
  >"$work/device.log" 2>&1 &
device_pid=$!
wait_for 30 test -s "$work/device.ports" || fail "mirrane-device did not start"
library=$(sed -n 's/^library=//p' "$work/device.ports")
nbd=$(sed -n 's/^nbd=//p' "$work/device.ports")
library_port=${library##*:}

share() { # LOG
  MIRRANE_PASSWORD=$password "$share_bin" --device "$library" --user boot "${medium[@]}" \
    --dead-peer 6 --quiet >"$work/$1" 2>&1 &
  share_pid=$!
}
share share1.log
wait_for 60 log_has "$work/device.log" "drive1 is exported" ||
  fail "the device did not get the shared medium"

console=$work/console.log
boot_vm "$console" 900 -kernel "$boot_image_dir/vmlinuz" -initrd "$boot_image_dir/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 mirrane.$mode=170" \
  -drive "file=${nbd}drive1,$drive_options" &
vm_pid=$!

passes() { tr -d '\r' <"$console" | grep -c "^$marker " || true; }
has_passes() { (($(passes) >= $1)); }
# Waits until the guest has read two more passes than now.
two_more_passes() {
  wait_for 240 has_passes $(($(passes) + 2))
}
# Drops what reaches the device's library port, the library's ACKs included: both ends send and
# hear nothing back, as behind a route that went away (a drop on output would fail the device's
# sends at once instead).
silence() {
  ip netns exec "$space" nft add table inet mirrane_silence
  ip netns exec "$space" nft "add chain inet mirrane_silence in { type filter hook input priority 0; }"
  ip netns exec "$space" nft add rule inet mirrane_silence in tcp dport "$library_port" drop
}
speak() { ip netns exec "$space" nft delete table inet mirrane_silence; }

wait_for 300 has_passes 1 || fail "the guest did not $mode its first pass"
echo "reset: the device drops the library's connection"
kill -USR1 "$device_pid"
two_more_passes || fail "no passes after the reset"
# Killed, the share is lost rather than ended (Ctrl-C would eject the drive): the device waits
# for it to come back.
echo "restart of mirrane-share after kill -9"
kill -KILL "$share_pid"
wait "$share_pid" || true
share share2.log
two_more_passes || fail "no passes after the restart"
for seconds in 5 20; do
  echo "silent loss of $seconds s"
  silence
  sleep "$seconds"
  speak
  two_more_passes || fail "no passes after the silent loss of $seconds s"
done

wait "$vm_pid" || fail "QEMU failed"
vm_pid=
tr -d '\r' <"$console" | grep -q '^Kernel lines with error' || fail "the guest did not finish"
tr -d '\r' <"$console" | grep -qx 'Kernel lines with error, timeout or reset: 0' ||
  fail "the guest's kernel logged errors"
if [[ $mode == reads ]]; then
  wrong=$(tr -d '\r' <"$console" | grep '^Pass ' | grep -vc ": $sum\$" || true)
  ((wrong == 0)) || fail "$wrong passes with a wrong checksum"
  what="$(passes) passes, all $sum"
else
  # Everything the guest wrote is in the image once the share has ended.
  kill -INT "$share_pid"
  wait "$share_pid" || fail "mirrane-share ended with status $?"
  share_pid=
  files=0
  while read -r name expected; do
    mcopy -n -i "$work/disk.img" "::$name" "$work/$name" || fail "the image has no $name"
    got=$(md5sum <"$work/$name" | cut -d' ' -f1)
    [[ $got == "$expected" ]] || fail "$name in the image is $got, the guest last wrote $expected"
    files=$((files + 1))
  done < <(tr -d '\r' <"$console" | awk '/^Write [0-9]+: / { last[$3] = $4 } END { for (n in last) print n, last[n] }')
  ((files > 0)) || fail "the guest wrote no file"
  fsck.fat -n "$work/disk.img" >"$work/fsck.log" 2>&1 || fail "fsck.fat: $(cat "$work/fsck.log")"
  what="$(passes) files of 2 MiB written, the last of each of $files names exact in the image, its file system clean"
fi
longest=$(grep -o 'waited [0-9]* ms' "$work/device.log" | sort -k2 -n | tail -n 1 || true)
echo "OK: $what, through a reset, a restart and silent losses of 5 s and 20 s; the guest's" \
  "kernel logged no error${longest:+; longest request wait: $longest}"
