#!/usr/bin/env bash
# The Windows mirrane-share.exe, on Mirrane.dll under Wine, shares an image with a native
# mirrane-device on loopback, over plain TCP and over TLS with a pinned certificate; nbdcopy
# reads the virtual drive back and it must equal the image. A qcow2 image is refused, its format
# named, before anything is shared.
#   windows_share_test.sh SHARE_EXE WINE_RUN NATIVE_BIN_DIR
# Fails when the native device or nbdcopy is not there (scripts/test-all builds the native
# preset first).
set -euo pipefail

share_exe=$1
wine_run=$2
native_bin=$3
device_bin=$native_bin/mirrane-device
script_name=windows_share_test
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"

if [[ ! -x $device_bin ]]; then
  echo "FAILED: no native mirrane-device in $native_bin (build the native preset first:" \
    "cmake --preset native && cmake --build --preset native)"
  exit 1
fi
command -v nbdcopy >/dev/null || { echo "FAILED: nbdcopy is not installed (libnbd-bin)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-wine-share.XXXXXX")
device_pid=
share_pid=
at_exit 'rm -rf "$work"'
at_exit 'stop_process "$device_pid" TERM'
at_exit 'stop_process "$share_pid" TERM'
fail() {
  echo "FAILED: $*"
  for log in "$work/device.log" "$work/share.log"; do
    [[ -f $log ]] && { echo "--- $log"; cat "$log"; }
  done
  exit 1
}

# An image of whole 2048-byte blocks, shared as a CD-ROM.
head -c $((1537 * 2048)) /dev/urandom >"$work/image.iso"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/password"
"$device_bin" hash-password wine <"$work/password" >"$work/users"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mirrane-wine-test \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null || fail "openssl made no certificate"

# One run: the device (with TLS when asked), the share under Wine, nbdcopy, then the device
# stops, which ends the connection; the share command, told not to reconnect, reports it and
# ends by itself.
run() { # plain|tls
  local mode=$1 device_tls=() share_tls=()
  if [[ $mode == tls ]]; then
    device_tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
    share_tls=(--secure --pin "$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha256 |
      cut -d= -f2 | tr -d :)")
  fi
  rm -f "$work/readback.iso"
  start_device "$device_bin" "$work" --users "$work/users" --verbose "${device_tls[@]}" ||
    fail "$mode: mirrane-device did not start"
  local status=0

  # Wine sees the root of the Unix file system as drive Z:.
  local windows_path="Z:${work//\//\\}\\image.iso"
  MIRRANE_PASSWORD=$(cat "$work/password") "$wine_run" "$share_exe" \
    --device "$device_address" --user wine --image "$windows_path" --as cdrom --reconnect=off \
    "${share_tls[@]}" >"$work/share.log" 2>&1 &
  share_pid=$!
  wait_for 60 log_has "$work/device.log" "drive1 is exported" ||
    fail "$mode: the device did not get the drive"

  nbdcopy "${nbd_uri}drive1" "$work/readback.iso" || fail "$mode: nbdcopy failed"
  cmp "$work/image.iso" "$work/readback.iso" || fail "$mode: the virtual drive differs"

  kill -TERM "$device_pid"
  wait "$device_pid" || fail "$mode: mirrane-device ended with status $?"
  device_pid=
  wait "$share_pid" || status=$?
  share_pid=
  [[ $status == 3 ]] || fail "$mode: mirrane-share.exe ended with status $status, not 3"
  grep -q "The device ended the connection" "$work/share.log" || fail "$mode: no summary"
  grep -q "$(cat "$work/password")" "$work/device.log" "$work/share.log" &&
    fail "$mode: a log shows the password"
  echo "$mode: mirrane-share.exe under Wine served $(stat -c %s "$work/image.iso") bytes unchanged"
}

run plain
run tls

# A qcow2 image: Windows serves raw images alone, and says so before anything is shared.
if command -v qemu-img >/dev/null; then
  qemu-img create -q -f qcow2 "$work/disk.qcow2" 16M
  status=0
  MIRRANE_PASSWORD=x "$wine_run" "$share_exe" --device 127.0.0.1:1 --user wine \
    --image "Z:${work//\//\\}\\disk.qcow2" --as disk >"$work/share.log" 2>&1 || status=$?
  [[ $status == 2 ]] || fail "qcow2: mirrane-share.exe ended with status $status, not 2"
  grep -q "is a qcow2 image; on Windows only raw images can be shared" "$work/share.log" ||
    fail "qcow2: not told that Windows serves raw images alone"
  echo "qcow2: $(head -1 "$work/share.log" | tr -d '\r')"
fi
echo OK
