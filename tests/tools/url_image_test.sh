#!/usr/bin/env bash
# Images behind URLs: lighttpd (Debian's, honouring Range requests) serves the boot ISO of
# scripts/boot-image on loopback, and nbdkit's file plugin serves it over NBD. mirrane-share
# shares --image http://... and --image nbd://...; each export has the ISO's size and reads back
# equal with nbdcopy, and QEMU boots from the one shared over HTTP. A URL without an image and a
# closed NBD port fail as a missing file does (status 2), naming the URL and the cause, within a
# bounded wait.
#   url_image_test.sh DEVICE_BIN SHARE_BIN BOOT_IMAGE_SCRIPT
set -euo pipefail

device_bin=$1
share_bin=$2
boot_image=$3
script_name=url_image_test
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
PATH=$PATH:/usr/sbin:/sbin
for tool in lighttpd nbdkit nbdcopy nbdinfo qemu-system-x86_64 python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup)"
done
# shellcheck source=SCRIPTDIR/../../scripts/boot-image
source "$boot_image"
boot_image_build || die "scripts/boot-image could not build the boot ISO"
iso=$boot_image_dir/boot.iso

work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-url-image.XXXXXX")
device_pid=
share_pid=
web_pid=
nbd_pid=
at_exit 'rm -rf --one-file-system "$work"'
at_exit 'stop_process "$web_pid" TERM'
at_exit 'stop_process "$nbd_pid" TERM'
at_exit 'stop_process "$device_pid" TERM'
at_exit 'stop_process "$share_pid" INT'
fail() {
  echo "FAILED: $*"
  show_tail "$work/device.log" "$work/share.log" "$work/web.log" "$work/console.log"
  exit 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir "$work/www"
cp "$iso" "$work/www/boot.iso"
web_port=$(free_port)
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $web_port
server.errorlog = "$work/web.log"
EOF
lighttpd -D -f "$work/lighttpd.conf" >>"$work/web.log" 2>&1 &
web_pid=$!
image_port=$(free_port)
nbdkit --foreground --readonly --ipaddr 127.0.0.1 --port "$image_port" file "$iso" \
  >"$work/nbdkit.log" 2>&1 &
nbd_pid=$!
wait_for 30 python3 -c "import socket; socket.create_connection(('127.0.0.1', $web_port)).close()" ||
  fail "lighttpd did not start"
wait_for 30 nbdinfo --size "nbd://127.0.0.1:$image_port" >/dev/null 2>&1 || fail "nbdkit did not start"

password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# Each share is an export of its own: the export goes with its connection (--wait 0).
MIRRANE_DEVICE_PASSWORD=$password start_device "$device_bin" "$work" --user url --wait 0 ||
  fail "mirrane-device did not start"

iso_bytes=$(stat -c %s "$iso")
exported=0
share() { # URL: shares it and checks the export against the ISO
  MIRRANE_PASSWORD=$password "$share_bin" --device "$device_address" --user url \
    --image "$1" --quiet >"$work/share.log" 2>&1 &
  share_pid=$!
  exported=$((exported + 1))
  wait_for 60 eval '(($(log_count "$work/device.log" "drive1 is exported") >= exported))' ||
    fail "the device did not get $1"
  local size
  size=$(nbdinfo --size "${nbd_uri}drive1")
  [[ $size == "$iso_bytes" ]] || fail "$1: the export has $size bytes, the ISO $iso_bytes"
  rm -f "$work/readback.iso"
  nbdcopy "${nbd_uri}drive1" "$work/readback.iso"
  cmp "$iso" "$work/readback.iso" || fail "$1: the export reads back different from the ISO"
}
unshare() {
  local ended
  ended=$(log_count "$work/device.log" "the library ended the share")
  kill -INT "$share_pid"
  wait "$share_pid" || fail "mirrane-share ended with status $?"
  share_pid=
  wait_for 30 eval '(($(log_count "$work/device.log" "the library ended the share") > ended))' ||
    fail "the device did not withdraw drive1"
}

share "nbd://127.0.0.1:$image_port"
unshare
share "http://127.0.0.1:$web_port/boot.iso"
boot_from_export "${nbd_uri}drive1" >"$work/console.log" 2>&1 ||
  fail "the machine did not boot from the image shared over HTTP"
unshare

# A URL without an image, and a closed NBD port: status 2, the URL named with its cause, no
# long wait.
closed=$(free_port)
for failing in "http://127.0.0.1:$web_port/missing.iso|the web server has no such file (404)" \
  "nbd://127.0.0.1:$closed|the server does not answer"; do
  url=${failing%%|*}
  status=0
  MIRRANE_PASSWORD=$password timeout 120 "$share_bin" --device "$device_address" --user url \
    --image "$url" >"$work/share.log" 2>&1 || status=$?
  ((status == 2)) || fail "$url: status $status, not 2: $(cat "$work/share.log")"
  grep -qF "cannot read the image at $url: ${failing#*|}" \
    "$work/share.log" || fail "$url: $(cat "$work/share.log")"
done
echo "OK: images over HTTP and NBD shared, read back equal, and booted"
