#!/usr/bin/env bash
# A virtual machine writes onto a shared disk: mirrane-share shares a FAT disk image with write
# support to a mirrane-device on loopback; QEMU boots the boot image's kernel and initramfs with
# the device's NBD export as its hard disk, and the initramfs writes a random word into
# WRITTEN.TXT and powers off. Afterwards the image file holds that file, the file that was there
# before is unchanged, and the file system is clean.
#   boot_write_test.sh DEVICE_BIN SHARE_BIN BOOT_IMAGE_SCRIPT
# Fails when QEMU or the FAT tools are missing (the configure checks for them); exits 77
# (skipped) only when no kernel package is to be had here.
set -euo pipefail

device_bin=$1
share_bin=$2
boot_image=$3
script_name=boot_write_test
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"

skip() {
  echo "skipped: $*"
  exit 77
}
missing() {
  echo "FAILED: $*"
  exit 1
}
command -v qemu-system-x86_64 >/dev/null ||
  missing "qemu-system-x86_64 is not installed (package qemu-system-x86; scripts/setup)"
qemu-system-x86_64 --version >/dev/null 2>&1 || missing "qemu-system-x86_64 does not run here"
PATH=$PATH:/usr/sbin:/sbin
for tool in mkfs.vfat fsck.fat mcopy mtype; do
  command -v "$tool" >/dev/null ||
    missing "$tool is not installed (dosfstools, mtools; scripts/setup)"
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

work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-boot-write.XXXXXX")
device_pid=
share_pid=
at_exit 'rm -rf "$work"'
at_exit 'stop_process "$device_pid" TERM'
at_exit 'stop_process "$share_pid" INT'
fail() {
  echo "FAILED: $*"
  for log in "$work/device.log" "$work/share.log" "$work/console.log"; do
    [[ -f $log ]] && { echo "--- $log"; tr -d '\r' <"$log" | tail -n 40; }
  done
  exit 1
}
# A FAT disk with a file on it already.
truncate -s 16M "$work/disk.img"
mkfs.vfat -n MIRRANE "$work/disk.img" >/dev/null
head -c 3000 /dev/urandom | od -An -tx1 >"$work/before.txt"
mcopy -i "$work/disk.img" "$work/before.txt" ::BEFORE.TXT
word=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')

password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
MIRRANE_DEVICE_PASSWORD=$password start_device "$device_bin" "$work" --user boot ||
  fail "mirrane-device did not start"

MIRRANE_PASSWORD=$password "$share_bin" --device "$device_address" --user boot \
  --image "$work/disk.img" --as disk --write --yes --quiet >"$work/share.log" 2>&1 &
share_pid=$!
wait_for 60 log_has "$work/device.log" "drive1 is exported" || fail "the device did not get the disk"

boot_vm "$work/console.log" 300 -kernel "$boot_image_dir/vmlinuz" \
  -initrd "$boot_image_dir/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 mirrane.write=$word" \
  -drive "file=${nbd_uri}drive1,format=raw" || fail "QEMU failed"
tr -d '\r' <"$work/console.log" | grep -qxF "Wrote to the shared disk: $word" ||
  fail "the console does not show the write"

kill -INT "$share_pid"
wait "$share_pid" || fail "mirrane-share ended with status $?"
share_pid=
kill -TERM "$device_pid"
wait "$device_pid" || fail "mirrane-device ended with status $?"
device_pid=

[[ $(mtype -i "$work/disk.img" ::WRITTEN.TXT) == "$word" ]] ||
  fail "the image has no WRITTEN.TXT with $word"
mtype -i "$work/disk.img" ::BEFORE.TXT | cmp -s - "$work/before.txt" ||
  fail "BEFORE.TXT changed"
fsck.fat -n "$work/disk.img" >"$work/fsck.log" 2>&1 || fail "fsck.fat: $(cat "$work/fsck.log")"
echo "OK: the machine wrote $word onto the shared disk image"
