#!/bin/bash
# Inside a Debian system booted with systemd (scripts/package-check boots its chroot with
# systemd-nspawn), started by a unit ordered after mirrane-device.service: the service as
# systemd runs it. Its ports file in its RuntimeDirectory, its own user, CAP_NET_BIND_SERVICE
# alone, no new privileges, its system call filter, no core dumps; a library shares an image
# over TLS on port 443 and nbdcopy reads it back equal; the service stops cleanly. Writes its
# findings to /root/service-boot-check.log, ending with "SERVICE CHECK PASSED", and powers the
# system off.
#   Needs /root/password and /root/pin (the users file's password, the certificate's pin).
exec >/root/service-boot-check.log 2>&1
trap 'systemctl --no-block poweroff' EXIT
set -uo pipefail
fail() {
  echo "FAILED: $*"
  journalctl -u mirrane-device --no-pager | tail -n 20
  exit 1
}
wait_until() { # SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

ports=/run/mirrane-device/ports
wait_until 30 test -s "$ports" || fail "no ports file in $ports: $(systemctl status mirrane-device --no-pager)"
pid=$(systemctl show -p MainPID --value mirrane-device)
[[ $pid -gt 0 ]] || fail "the service has no main process"
# DynamicUser=: a UID of systemd's dynamic range, which owns the RuntimeDirectory and its files.
uid=$(stat -c %u "/proc/$pid")
((uid >= 61184 && uid <= 65519)) || fail "the service runs as UID $uid, not a dynamic user's"
[[ $(stat -c %u "$ports") == "$uid" && $(stat -c %u /run/mirrane-device) == "$uid" ]] ||
  fail "the ports file or /run/mirrane-device is not the service's"
echo "ports file: $(tr '\n' ' ' <"$ports")(mode $(stat -c %a "$ports"), in a folder of mode $(stat -c %a /run/mirrane-device))"
user="UID $uid"
status=/proc/$pid/status
field() { awk -v name="$1:" '$1 == name { print $2 }' "$status"; }
[[ $(field CapEff) == 0000000000000400 && $(field CapBnd) == 0000000000000400 ]] ||
  fail "capabilities $(field CapEff)/$(field CapBnd), not CAP_NET_BIND_SERVICE alone"
[[ $(field NoNewPrivs) == 1 ]] || fail "new privileges allowed"
[[ $(field Seccomp) == 2 ]] || fail "no system call filter (Seccomp: $(field Seccomp))"
core=$(awk '/^Max core file size/ { print $5 }' "/proc/$pid/limits")
[[ $core == 0 ]] || fail "core dumps allowed ($core)"
echo "service: $(systemctl show -p MainPID -p ActiveState --value mirrane-device | tr '\n' ' ')as $user, CapEff $(field CapEff), Seccomp $(field Seccomp), core limit $core"

head -c $((3 * 1024 * 1024 + 2048)) /dev/urandom >/root/image.iso
mirrane-share --device 127.0.0.1:443 --user operator --password-file /root/password --secure \
  --pin "$(cat /root/pin)" --image /root/image.iso --as cdrom --quiet >/root/share.log 2>&1 &
share=$!
exported() { journalctl -u mirrane-device --no-pager | grep -q "drive1 is exported"; }
wait_until 30 exported || fail "the share did not arrive: $(cat /root/share.log)"
nbdcopy nbd://127.0.0.1:10809/drive1 /root/readback.iso || fail "nbdcopy failed"
cmp /root/image.iso /root/readback.iso || fail "the image read back over NBD differs"
echo "a TLS share on 127.0.0.1:443 read back equal over nbd://127.0.0.1:10809/drive1"
kill "$share"
wait "$share"

systemctl stop mirrane-device
result=$(systemctl show -p Result --value mirrane-device)
[[ $result == success ]] || fail "the service stopped with $result"
[[ ! -e /run/mirrane-device ]] || fail "/run/mirrane-device outlives the service"
echo "stopped: $result, its RuntimeDirectory gone"
echo "SERVICE CHECK PASSED"
