#!/usr/bin/env bash
# Real (emulated) drives: QEMU runs a guest whose initramfs holds mirrane-share and the library;
# the guest shares a CD-ROM on virtio-scsi (scsi-cd), then one on IDE (ide-cd), then a USB stick
# (usb-storage) with the mirrane-device on the host, through QEMU's user network. The host reads
# each export back with nbdcopy and it must equal the medium; on the CD-ROMs QEMU's monitor then
# ejects the disc and puts another in, and the device must see the medium go and the new one
# come with its size and content.
#   emulated_drives_test.sh DEVICE_BIN SHARE_BIN BOOT_IMAGE_SCRIPT
# Exits 77 (skipped) only when no kernel package is to be had here.
set -euo pipefail

device_bin=$1
share_bin=$2
boot_image=$3

# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
# shellcheck source=SCRIPTDIR/../../scripts/boot-image
source "$boot_image"
if ! boot_image_build; then
  compgen -G "$boot_image_dir/linux-image-*.deb" >/dev/null || {
    echo "skipped: no kernel package in $boot_image_dir and apt-get download could not fetch one"
    exit 77
  }
  echo "FAILED: scripts/boot-image could not build the kernel and initramfs"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-drives.XXXXXX")
device_pid=
qemu_pid=
# stop_within PID SECONDS: SIGTERM, then SIGKILL once SECONDS passed. A sanitized build's device
# (nbdkit with the sanitizer's runtime preloaded) can hang in its exit after a translated system
# message; by then the test has its verdict.
stop_within() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < $2 * 10; i++)); do
    [[ $(ps -o stat= -p "$pid" 2>/dev/null) == [^Z]* ]] || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
at_exit 'rm -rf "$work"'
at_exit 'stop_within "$device_pid" 20'
at_exit 'stop_process "$qemu_pid" KILL'
fail() {
  echo "FAILED: $*"
  show_tail "$work/device.log" "$work/console.log" "$work/qemu.log" 2>&1
  exit 1
}

# --- The guest's initramfs: busybox, the drive and network modules, mirrane-share -------------
deb=$(find "$boot_image_dir" -maxdepth 1 -name 'linux-image-*-amd64_*_amd64.deb' | sort -V |
  tail -n 1)
dpkg-deb -x "$deb" "$work/kernel"
version=$(ls "$work/kernel/lib/modules")
busybox depmod -b "$work/kernel" "$version"
rd=$work/initrd
mkdir -p "$rd"/{bin,dev,etc,proc,sys,lib64} "$rd/lib/modules/$version" "$rd/lib/x86_64-linux-gnu"
cp "$(command -v busybox)" "$rd/bin/busybox"
cp "$share_bin" "$rd/bin/mirrane-share"
# The share command's libraries as the host's loader finds them (the build's libmirrane too).
while read -r library; do
  cp -L "$library" "$rd/lib/x86_64-linux-gnu/"
done < <(ldd "$share_bin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
cp -L /lib64/ld-linux-x86-64.so.2 "$rd/lib64/"
boot_image_load_order "$work/kernel/lib/modules/$version/modules.dep" virtio_pci virtio_scsi \
  ata_piix sr_mod xhci-pci usb-storage sd_mod e1000 >"$rd/lib/modules/load-order" ||
  fail "the kernel lacks a module"
while read -r module; do
  mkdir -p "$rd/lib/modules/$version/$(dirname "$module")"
  cp "$work/kernel/lib/modules/$version/$module" "$rd/lib/modules/$version/$module"
done <"$rd/lib/modules/load-order"
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s' "$password" >"$rd/etc/password"
cat >"$rd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sys /sys
for module in $(cat /lib/modules/load-order); do
  insmod "/lib/modules/$(uname -r)/$module" || echo "init: could not load $module"
done
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
drive=$(sed -n 's/.*mirrane\.drive=\([^ ]*\).*/\1/p' /proc/cmdline)
port=$(sed -n 's/.*mirrane\.port=\([^ ]*\).*/\1/p' /proc/cmdline)
n=0
while [ ! -b "/dev/$drive" ] && [ $n -lt 600 ]; do n=$((n + 1)); sleep 0.1; done
echo "init: sharing $drive"
MIRRANE_PASSWORD=$(cat /etc/password) mirrane-share --quiet --device "10.0.2.2:$port" \
  --user guest "$drive"
echo "init: mirrane-share ended with $?"
poweroff -f
EOF
chmod 755 "$rd/init"
(cd "$rd" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$work/initrd.gz"

# --- The media ----------------------------------------------------------------------------------
make_iso() { # FILE LABEL BYTES
  mkdir -p "$work/tree-$2"
  head -c "$3" /dev/urandom >"$work/tree-$2/data.bin"
  genisoimage -quiet -V "$2" -o "$1" "$work/tree-$2"
}
make_iso "$work/disc1.iso" DISC1 $((700 * 1024))
make_iso "$work/disc2.iso" DISC2 $((2 * 1024 * 1024 + 4096))
head -c $((6 * 1024 * 1024)) /dev/urandom >"$work/stick.img"

# Each drive is a share and an export of its own: exports go with their connection.
MIRRANE_DEVICE_PASSWORD=$password start_device "$device_bin" "$work" --user guest --verbose --wait 0 ||
  fail "mirrane-device did not start"

# qmp COMMAND_JSON: one command on QEMU's monitor; fails when QEMU answers with an error.
qmp() {
  python3 - "$work/qmp.sock" "$1" <<'EOF'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rw")
def answer():
    while True:
        reply = json.loads(f.readline())
        if "return" in reply or "error" in reply:
            return reply
f.readline()
f.write('{"execute": "qmp_capabilities"}\n'); f.flush(); answer()
f.write(sys.argv[2] + "\n"); f.flush()
reply = answer()
if "error" in reply:
    sys.exit("QEMU: " + reply["error"].get("desc", ""))
EOF
}

# read_back FILE: the export equals FILE, within 60 seconds (the device may still be taking it).
export_equals() { nbdcopy "${nbd_uri}drive1" "$work/back.img" 2>/dev/null && cmp -s "$work/back.img" "$1"; }
read_back() {
  wait_for 60 export_equals "$1" || fail "the export does not read back equal to $(basename "$1")"
}

# One guest: DRIVE (its name in the guest), then QEMU's options for the controller and drive.
guest() { # DRIVE QEMU_OPTION...
  local drive=$1
  shift
  : >"$work/console.log"
  rm -f "$work/qmp.sock"
  qemu-system-x86_64 -machine "pc,accel=${MIRRANE_BOOT_ACCEL:-tcg}" -m 512 -display none \
    -serial "file:$work/console.log" -no-reboot -kernel "$boot_image_dir/vmlinuz" \
    -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 mirrane.drive=$drive mirrane.port=$device_port" \
    -netdev user,id=net0 -device e1000,netdev=net0 \
    -qmp "unix:$work/qmp.sock,server=on,wait=off" "$@" >"$work/qemu.log" 2>&1 &
  qemu_pid=$!
}
end_guest() {
  stop_process "$qemu_pid" KILL
  qemu_pid=
  ! grep -qE 'Sanitizer|runtime error:' "$work/console.log" ||
    fail "a sanitizer reported in the guest"
}

# --- CD-ROMs: read back, eject, another disc ----------------------------------------------------
blocks() { echo $(($(stat -c %s "$1") / 2048)); }
# more_than COUNT TEXT: the device's log holds TEXT on more than COUNT lines.
more_than() { (($(log_count "$work/device.log" "$2") > $1)); }
for controller in scsi ide; do
  if [[ $controller == scsi ]]; then
    drive_options=(-device virtio-scsi-pci,id=scsi0
      -drive "if=none,id=cd0,file=$work/disc1.iso,media=cdrom,format=raw,readonly=on"
      -device scsi-cd,bus=scsi0.0,drive=cd0,id=cd)
  else
    drive_options=(-drive "if=none,id=cd0,file=$work/disc1.iso,media=cdrom,format=raw,readonly=on"
      -device ide-cd,bus=ide.1,drive=cd0,id=cd)
  fi
  first="announces drive1: CD-ROM, $(blocks "$work/disc1.iso") blocks of 2048 bytes"
  removed="): medium removed"
  second="): medium announced: CD-ROM, $(blocks "$work/disc2.iso") blocks of 2048 bytes"
  seen_first=$(log_count "$work/device.log" "$first")
  seen_removed=$(log_count "$work/device.log" "$removed")
  seen_second=$(log_count "$work/device.log" "$second")
  guest sr0 "${drive_options[@]}"
  wait_for 180 more_than "$seen_first" "$first" ||
    fail "$controller: the device did not get sr0 with the disc's size"
  read_back "$work/disc1.iso"
  qmp '{"execute": "eject", "arguments": {"id": "cd", "force": true}}' ||
    fail "$controller: QEMU did not eject"
  wait_for 60 more_than "$seen_removed" "$removed" ||
    fail "$controller: the device did not see the disc go"
  nbdcopy "${nbd_uri}drive1" "$work/empty.img" 2>/dev/null &&
    fail "$controller: the empty drive read without an error"
  qmp "{\"execute\": \"blockdev-change-medium\", \"arguments\": {\"id\": \"cd\",
    \"filename\": \"$work/disc2.iso\", \"format\": \"raw\",
    \"read-only-mode\": \"read-only\"}}" || fail "$controller: QEMU did not change the disc"
  wait_for 60 more_than "$seen_second" "$second" ||
    fail "$controller: the device did not see the new disc with its size"
  read_back "$work/disc2.iso"
  echo "OK: $controller CD-ROM read back, ejected, changed and read back"
  end_guest
done

# --- A USB stick ----------------------------------------------------------------------------------
exports=$(log_count "$work/device.log" "drive1 is exported")
guest sda -device qemu-xhci,id=xhci \
  -drive "if=none,id=stick0,file=$work/stick.img,format=raw,readonly=on" \
  -device usb-storage,bus=xhci.0,drive=stick0,removable=on
wait_for 180 more_than "$exports" "drive1 is exported" || fail "usb: the device did not get sda"
read_back "$work/stick.img"
echo "OK: USB stick read back"
end_guest
