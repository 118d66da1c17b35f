#!/usr/bin/env bash
# What the device says about how it serves, case by case: the NBD address as nbds:// when
# nbdkit's TLS is on; a warning for a library port beyond loopback without TLS (and none on
# loopback or with TLS); a port in use named with the option that sets it; the export's
# description read-only under nbdkit's -r and writable without it.
#   device_notices_test.sh DEVICE_BIN SHARE_BIN
set -euo pipefail

device_bin=$1
share_bin=$2
script_name=device_notices_test
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
for tool in nbdinfo openssl python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-device-notices.XXXXXX")
device_pid=
share_pid=
holder_pid=
at_exit 'rm -rf --one-file-system "$work"'
at_exit 'stop_process "$holder_pid" TERM'
at_exit 'stop_process "$device_pid" TERM'
at_exit 'stop_process "$share_pid" INT'
failures=0
fail() {
  echo "FAILED: $*"
  show_tail "$work/device.log" "$work/share.log"
  failures=$((failures + 1))
}

echo secret >"$work/password"
"$device_bin" hash-password operator <"$work/password" >"$work/users"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf 'operator:%s\n' "$(openssl rand -hex 32)" >"$work/psk"
head -c $((64 * 1024)) /dev/urandom >"$work/disk.img"

# --- Notices at start: CASE | OPTIONS | TEXT THAT MUST SHOW | TEXT THAT MUST NOT -------------------
warning="is reachable beyond this machine without TLS"
while IFS='|' read -r what options shown absent; do
  # shellcheck disable=SC2086
  start_device "$device_bin" "$work" --users "$work/users" $options ||
    { fail "$what: the device did not start"; continue; }
  [[ -z $shown ]] || log_has "$work/device.log" "$shown" || fail "$what: no \"$shown\""
  [[ -z $absent ]] || ! log_has "$work/device.log" "$absent" || fail "$what: \"$absent\" shown"
  stop_process "$device_pid" TERM
  device_pid=
done <<EOF
NBD over TLS|-- --tls=require --tls-psk=$work/psk|on nbds://127.0.0.1:|
NBD without TLS||on nbd://127.0.0.1:|nbds://
plain library port beyond loopback|--listen 0.0.0.0:0|warning: the library's port on 0.0.0.0 $warning|
plain library port on loopback|--listen 127.0.0.1:0||$warning
TLS library port beyond loopback|--listen 0.0.0.0:0 --tls-cert $work/cert.pem --tls-key $work/key.pem||$warning
EOF

# --- A port in use: the device ends and names the port and the option --------------------------
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(600)' >"$work/held" &
holder_pid=$!
wait_for 30 test -s "$work/held" || die "no port to hold"
held=$(cat "$work/held")
while IFS='|' read -r what options shown; do
  status=0
  # shellcheck disable=SC2086
  timeout 60 "$device_bin" --users "$work/users" $options >"$work/device.log" 2>&1 || status=$?
  ((status != 0 && status != 124)) || fail "$what: status $status"
  log_has "$work/device.log" "$shown" || fail "$what: no \"$shown\""
done <<EOF
library port in use|--listen 127.0.0.1:$held --nbd 127.0.0.1:0|127.0.0.1:$held: Address already in use; another program listens on port $held: stop it, or choose another port with listen=ADDR:PORT (mirrane-device --listen)
NBD port in use|--listen 127.0.0.1:0 --nbd 127.0.0.1:$held|--nbd
EOF

# --- The export's description follows nbdkit's -r -------------------------------------------------
while IFS='|' read -r what options shown absent; do
  # shellcheck disable=SC2086
  start_device "$device_bin" "$work" --users "$work/users" $options ||
    { fail "$what: the device did not start"; continue; }
  MIRRANE_PASSWORD=secret "$share_bin" --device "$device_address" --user operator \
    --image "$work/disk.img" --as disk --write --yes --quiet >"$work/share.log" 2>&1 &
  share_pid=$!
  if wait_for 30 log_has "$work/device.log" "drive1 is exported"; then
    info=$(nbdinfo "${nbd_uri}drive1" 2>&1 && nbdinfo --list "${nbd_uri}" 2>&1)
    grep -qF "$shown" <<<"$info" || fail "$what: no \"$shown\" in: $info"
    ! grep -qF "$absent" <<<"$info" || fail "$what: \"$absent\" in: $info"
  else
    fail "$what: the device did not get the disk"
  fi
  stop_process "$share_pid" INT
  share_pid=
  stop_process "$device_pid" TERM
  device_pid=
done <<EOF
writable disk|| 512 bytes, writable| 512 bytes, read-only
writable disk under nbdkit -r|-- -r| 512 bytes, read-only| 512 bytes, writable
EOF

((failures == 0)) || exit 1
echo "OK: the device's notices, warnings and descriptions follow how it serves"
