#!/usr/bin/env bash
# Images of every format QEMU reads, and sources that are read-only, missing or dropping, shared
# with mirrane-share as a user would:
#  - qcow2, qcow, vmdk, vhdx, vpc (dynamic and fixed), vdi, qed and raw images made by qemu-img
#    from one random disk: the device's export reads back equal to `qemu-img convert -O raw`;
#    with --write, what nbdcopy writes lands in the image (qemu-img compare);
#  - a raw image of an odd size: its padding is told in one line, and a write into it fails;
#  - --write on a web image, a read-only NBD export and a read-only file is refused before the
#    device sees anything; a writable NBD export is shared writable;
#  - a web server without range requests, a missing file, a closed port, a missing NBD export
#    and a missing nbdkit each get their own message;
#  - a URL's password reaches neither nbdkit's command line nor the messages, and
#    MIRRANE_PASSWORD reaches no child;
#  - an NBD server killed mid-read and started again: the device's NBD client reads on without
#    an error, and the share tells the loss and the return; killed for good: after the 60 s wait
#    the client gets errors, and the share says so, counts them and ends with status 2.
#   image_formats_test.sh DEVICE_BIN SHARE_BIN
set -euo pipefail

device_bin=$1
share_bin=$2
script_name=image_formats_test
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
PATH=$PATH:/usr/sbin:/sbin
for tool in lighttpd nbdkit nbdcopy nbdinfo qemu-img qemu-nbd python3 sha256sum; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup)"
done

timeout_bin=$(command -v timeout)
work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-image-formats.XXXXXX")
device_pid=
share_pid=
web_pid=
plain_web_pid=
server_pid=
at_exit 'rm -rf --one-file-system "$work"'
at_exit 'stop_process "$web_pid" TERM'
at_exit 'stop_process "$plain_web_pid" TERM'
at_exit 'stop_process "$server_pid" TERM'
at_exit 'stop_process "$device_pid" TERM'
at_exit 'stop_process "$share_pid" INT'
fail() {
  echo "FAILED: $*"
  show_tail "$work/device.log" "$work/share.log" "$work/web.log"
  exit 1
}
# A port nobody listens on, never one given before.
given_ports=" "
free_port() { # VARIABLE
  local port
  while :; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    [[ $given_ports == *" $port "* ]] || break
  done
  given_ports+="$port "
  printf -v "$1" %s "$port"
}
sum_of() { sha256sum "$1" | cut -d' ' -f1; }

password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
MIRRANE_DEVICE_PASSWORD=$password start_device "$device_bin" "$work" --user img --wait 0 ||
  fail "mirrane-device did not start"

exported=0
# share IMAGE [OPTION...]: shares it as a disk and waits for the export.
share() {
  local image=$1
  shift
  MIRRANE_PASSWORD=$password "$share_bin" --device "$device_address" --user img --as disk \
    --image "$image" --quiet --yes "$@" >"$work/share.log" 2>&1 &
  share_pid=$!
  exported=$((exported + 1))
  wait_for 60 eval '(($(log_count "$work/device.log" "drive1 is exported") >= exported))' ||
    fail "the device did not get $image"
}
unshare() {
  kill -INT "$share_pid"
  local status=0
  wait "$share_pid" || status=$?
  share_pid=
  wait_for 30 eval '(($(log_count "$work/device.log" "the export is withdrawn") >= exported))' ||
    fail "the device did not withdraw drive1"
  return "$status"
}
# refused IMAGE STATUS TEXT [OPTION...]: the share ends with STATUS and says TEXT (its PATH is
# $share_path when set).
refused() {
  local image=$1 want=$2 text=$3 status=0
  shift 3
  PATH=${share_path:-$PATH} MIRRANE_PASSWORD=$password "$timeout_bin" 120 "$share_bin" --device "$device_address" --user img \
    --as disk --image "$image" --yes "$@" >"$work/refused.log" 2>&1 || status=$?
  ((status == want)) || fail "$image: status $status, not $want: $(cat "$work/refused.log")"
  grep -qF -- "$text" "$work/refused.log" || fail "$image: not told \"$text\": $(cat "$work/refused.log")"
}

# The guest's disk: 24 MiB of random data with a hole, so that the formats hold data and
# unallocated parts.
head -c $((16 << 20)) /dev/urandom >"$work/disk.raw"
truncate -s $((24 << 20)) "$work/disk.raw"
head -c $((1 << 20)) /dev/urandom | dd of="$work/disk.raw" bs=1M seek=23 conv=notrunc status=none
for format in qcow2 qcow vmdk vhdx vpc vdi qed; do
  qemu-img convert -f raw -O "$format" "$work/disk.raw" "$work/disk.$format"
done
qemu-img convert -f raw -O vpc -o subformat=fixed "$work/disk.raw" "$work/fixed.vpc"

echo "format    readback=qemu-img-raw  write-landed"
for image in disk.qcow2 disk.qcow disk.vmdk disk.vhdx disk.vpc fixed.vpc disk.vdi disk.qed disk.raw; do
  format=$(qemu-img info --output=json "$work/$image" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["format"])')
  # QEMU's probe reads a fixed VHD as raw, footer and all; its footer says vpc, and the share
  # serves it as vpc: the disk without the footer.
  [[ $image == fixed.vpc ]] && format=vpc
  qemu-img convert -f "$format" -O raw "$work/$image" "$work/expected.raw"
  share "$work/$image"
  grep -qF "($format," "$work/share.log" || fail "$image: the share does not tell its format: $(cat "$work/share.log")"
  rm -f "$work/readback.raw"
  nbdcopy "${nbd_uri}drive1" "$work/readback.raw"
  [[ $(sum_of "$work/readback.raw") == "$(sum_of "$work/expected.raw")" ]] ||
    fail "$image: the export reads back different from qemu-img convert -O raw"
  unshare || fail "$image: mirrane-share ended with status $?"
  # Written through the format: a new random disk over the old one.
  cp "$work/$image" "$work/written.${image##*.}"
  head -c "$(stat -c %s "$work/expected.raw")" /dev/urandom >"$work/new.raw"
  share "$work/written.${image##*.}" --write
  nbdcopy "$work/new.raw" "${nbd_uri}drive1"
  unshare || fail "$image --write: mirrane-share ended with status $?"
  qemu-img compare -q -F "$format" "$work/new.raw" "$work/written.${image##*.}" ||
    fail "$image: what was written did not land in the image"
  printf '%-9s %-22s %s\n' "$image" equal yes
done

# A raw image of an odd size: the padding is told; a write into it fails, one before it lands.
odd=$work/odd.raw
head -c 10486760 /dev/urandom >"$odd"
share "$odd" --write
grep -qF "Note: $odd holds 10486760 bytes, not a whole number of 512-byte blocks: its last block is completed with 24 zero bytes; a write that puts anything but zeros there fails" \
  "$work/share.log" || fail "the padding was not told: $(cat "$work/share.log")"
[[ $(nbdinfo --size "${nbd_uri}drive1") == $((20482 * 512)) ]] || fail "the odd image's export size"
qemu-io -f raw -c "write -P 7 $((20480 * 512)) 512" "${nbd_uri}drive1" >"$work/io.log" 2>&1 ||
  fail "a write before the padding failed: $(cat "$work/io.log")"
if qemu-io -f raw -c "write -P 1 $((20481 * 512)) 512" "${nbd_uri}drive1" >"$work/io.log" 2>&1 &&
  ! grep -q "error" "$work/io.log"; then
  fail "a write into the padding succeeded: $(cat "$work/io.log")"
fi
unshare || fail "odd image: mirrane-share ended with status $?"
[[ $(dd if="$odd" bs=512 skip=20480 count=1 status=none | tr -d '\007' | wc -c) == 0 ]] ||
  fail "the write before the padding did not land"

# Web servers: one with range requests, one without.
mkdir "$work/www"
cp "$work/disk.raw" "$work/www/disk.raw"
free_port web_port
free_port plain_port
for which in range plain; do
  port=$web_port
  extra=
  if [[ $which == plain ]]; then
    port=$plain_port
    extra='server.range-requests = "disable"'
  fi
  cat >"$work/lighttpd-$which.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/web.log"
$extra
CONF
done
lighttpd -D -f "$work/lighttpd-range.conf" >>"$work/web.log" 2>&1 &
web_pid=$!
lighttpd -D -f "$work/lighttpd-plain.conf" >>"$work/web.log" 2>&1 &
plain_web_pid=$!
for port in "$web_port" "$plain_port"; do
  wait_for 30 python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" ||
    fail "lighttpd did not start"
done

web=http://127.0.0.1:$web_port
refused "$web/disk.raw" 2 "--write: $web/disk.raw cannot be written: an image on a web server is read-only" --write
refused "http://127.0.0.1:$plain_port/disk.raw" 2 "the web server does not take range requests"
refused "$web/missing.raw" 2 "the web server has no such file (404)"
free_port closed
refused "http://127.0.0.1:$closed/disk.raw" 2 "the server does not answer"
refused "nbd://127.0.0.1:$closed" 2 "the server does not answer"
mkdir "$work/empty"
share_path=$work/empty refused "$web/disk.raw" 2 "nbdkit reads images from web servers and is not installed"

# A URL's password: on neither nbdkit's command line nor the messages; no child sees
# MIRRANE_PASSWORD, and the share's own environment has lost it.
secret=urlsecret$RANDOM
share "http://reader:$secret@127.0.0.1:$web_port/disk.raw"
grep -qF "Sharing http://reader@127.0.0.1:$web_port/disk.raw" "$work/share.log" ||
  fail "the URL is not shown without its password: $(cat "$work/share.log")"
! grep -qF "$secret" "$work/share.log" || fail "the share's messages show the URL's password"
children=$(ps -o pid= --ppid "$share_pid" | tr -d ' ')
[[ -n $children ]] || fail "no nbdkit runs for the web image"
for child in $children; do
  ! tr '\0' ' ' <"/proc/$child/cmdline" | grep -qF "$secret" || fail "the password is on nbdkit's command line"
  ! tr '\0' '\n' <"/proc/$child/environ" | grep -q '^MIRRANE_PASSWORD=' || fail "nbdkit sees MIRRANE_PASSWORD"
done
! tr '\0' '\n' <"/proc/$share_pid/environ" | grep -qF "$password" ||
  fail "the share's environment still holds the password"
unshare || fail "web image: mirrane-share ended with status $?"

# NBD exports: read-only refused for --write, a missing export told, a writable one written.
free_port nbd_port
cp "$work/disk.raw" "$work/export.raw"
qemu-nbd --read-only --persistent --format=raw --bind 127.0.0.1 --port "$nbd_port" \
  --export-name disk "$work/export.raw" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for 30 timeout 5 nbdinfo --size "nbd://127.0.0.1:$nbd_port/disk" >/dev/null 2>&1 || fail "qemu-nbd did not start"
refused "nbd://127.0.0.1:$nbd_port/disk" 2 "cannot be written: the NBD export is read-only" --write
refused "nbd://127.0.0.1:$nbd_port/other" 2 "the NBD server has no export of that name"
stop_process "$server_pid" TERM
server_pid=
serve_export() {
  # Several clients at once: the share may be back on it before the check below is (qemu-nbd
  # serves one client at a time by default, and a second waits for the first to go).
  qemu-nbd --persistent --shared=8 --format=raw --bind 127.0.0.1 --port "$nbd_port" \
    --export-name disk "$work/export.raw" >>"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for 30 timeout 5 nbdinfo --size "nbd://127.0.0.1:$nbd_port/disk" >/dev/null 2>&1 ||
    fail "qemu-nbd did not start"
}
serve_export
share "nbd://127.0.0.1:$nbd_port/disk" --write
grep -qF "writable" "$work/share.log" || fail "the writable export is not shared writable"
head -c $((24 << 20)) /dev/urandom >"$work/new.raw"
nbdcopy "$work/new.raw" "${nbd_uri}drive1"
unshare || fail "writable export: mirrane-share ended with status $?"
cmp "$work/new.raw" "$work/export.raw" || fail "what was written did not reach the NBD export"

# The NBD server killed in the middle of a read and started again 3 s later: the device's
# client reads on, equal, without an error.
share "nbd://127.0.0.1:$nbd_port/disk"
rm -f "$work/readback.raw"
# One request at a time, each held 50 ms on its way: the read takes about 20 s.
nbdcopy --connections=1 --requests=1 --request-size=65536 -- \
  [ nbdkit --exit-with-parent --filter=delay nbd uri="${nbd_uri}drive1" rdelay=50ms ] \
  "$work/readback.raw" >"$work/reader.log" 2>&1 &
reader_pid=$!
sleep_until() { wait_for "$1" eval "$2"; }
sleep_until 30 '[[ -s $work/readback.raw ]]' || fail "the reader did not start"
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
wait_for 30 log_has "$work/share.log" "was lost" || fail "the share did not tell the loss: $(cat "$work/share.log")"
lost_at=$(date +%s.%N)
wait_for 10 eval '(( $(date +%s) - ${lost_at%.*} >= 3 ))'
serve_export
wait_for 60 log_has "$work/share.log" "is back after" || fail "the share did not tell the return: $(cat "$work/share.log")"
wait "$reader_pid" || fail "the device's NBD client got an error: $(cat "$work/reader.log")"
cmp "$work/new.raw" "$work/readback.raw" || fail "what was read through the restart differs"
echo "NBD restart, as the share told it:"
grep -E "was lost|is back" "$work/share.log" | sed 's/^/  /'
echo "NBD restart, the device's client: nbdcopy read all $(stat -c %s "$work/readback.raw") bytes, status 0"

# Killed for good: after the wait the device's client gets errors, the share says so, counts
# the failed requests in its summary and ends with status 2.
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
status=0
# Far from what was read last, past any read-ahead of the device.
qemu-io -r -f raw -c "read 7M 65536" -c "read 13M 65536" "${nbd_uri}drive1" >"$work/io.log" 2>&1 ||
  status=$?
grep -qiE "error|failed" "$work/io.log" || ((status != 0)) ||
  fail "the device's client read from a source that is gone: $(cat "$work/io.log")"
wait_for 120 log_has "$work/share.log" "did not come back" ||
  fail "the share did not tell that the source is gone: $(cat "$work/share.log" "$work/io.log")"
status=0
unshare || status=$?
((status == 2)) || fail "a share whose source did not come back ended with status $status, not 2"
grep -qE "^mirrane-share: [0-9]+ requests failed: the source of nbd://127.0.0.1:$nbd_port/disk was away" \
  "$work/share.log" || fail "the summary does not count the failed requests: $(cat "$work/share.log")"
echo "NBD source gone for good, as the share told it (status $status):"
grep -E "did not come back|requests failed" "$work/share.log" | sed 's/^/  /'
echo "  the device's client: $(grep -iE "error|failed" "$work/io.log" | head -1)"
echo "OK: every format read back equal and written through; read-only sources refused; each URL failure told by its cause; the NBD server's restart read through"
