#!/usr/bin/env bash
# The device's log goes where nbdkit's --log says, every line of it: its notices (listening,
# stopping, stopped) and its errors (a refused login). With --log=stderr they are on standard
# error; with --log=null nowhere; with --log=syslog in the system log and not on standard error.
# In a network and mount namespace of its own: fixed ports, and a /dev/log of this test's.
#   plugin_log_test.sh DEVICE_BIN SHARE_BIN
set -euo pipefail

device_bin=$(realpath "$1")
share_bin=$(realpath "$2")
script_name=plugin_log_test
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
fail() { die "FAILED: $*"; }
((EUID == 0)) || fail "needs root (network and mount namespaces)"
for tool in unshare ip python3 nbdkit; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup)"
done
if [[ -z ${MIRRANE_IN_NAMESPACES:-} ]]; then
  exec unshare --net --mount env MIRRANE_IN_NAMESPACES=1 bash "$0" "$@"
fi
# Nothing below may touch the machine's own mounts.
[[ $(readlink /proc/self/ns/mnt) != "$(readlink /proc/1/ns/mnt)" ]] ||
  fail "not in a mount namespace of its own"
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-plugin-log.XXXXXX")
pids=()
at_exit 'rm -rf --one-file-system "$work"'
at_exit 'for pid in "${pids[@]}"; do stop_process "$pid"; done'

# A /dev of this namespace's own, so that the system log socket is the test's: a tmpfs with the
# real nodes the programs use bound onto files of it, moved over /dev. The machine's /dev is never
# written, and nothing of it is mounted below the scratch folder.
mount --make-rprivate /
mkdir "$work/dev"
mount -t tmpfs -o mode=0755 tmpfs "$work/dev"
for node in null zero random urandom tty; do
  touch "$work/dev/$node"
  mount --bind "/dev/$node" "$work/dev/$node"
done
mount --move "$work/dev" /dev
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
with open(sys.argv[1], "ab", buffering=0) as out:
    print("ready", flush=True)
    while True:
        out.write(s.recv(65536) + b"\n")
' "$work/syslog" >"$work/syslog.ready" &
pids+=($!)
for _ in $(seq 100); do
  [[ -s $work/syslog.ready ]] && break
  sleep 0.05
done
[[ -S /dev/log ]] || fail "the test's system log socket did not come up"

echo secret >"$work/password"
echo wrong >"$work/wrong"
"$device_bin" hash-password operator <"$work/password" >"$work/users"
head -c 65536 /dev/urandom >"$work/image.iso"

# Runs the device with nbdkit's --log=DESTINATION, refuses one login, stops it. Its standard
# error lands in $work/DESTINATION.log.
run_device() {
  local destination=$1 log=$work/$1.log pid _ status=0
  : >"$work/syslog"
  "$device_bin" --listen 127.0.0.1:8443 --nbd 127.0.0.1:10809 --users "$work/users" \
    -- "--log=$destination" 2>"$log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/10809) 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || fail "--log=$destination: the device ended: $(cat "$log")"
    sleep 0.1
  done
  # The library's port opens after NBD's; the share below says when it reached the device.
  for _ in $(seq 200); do
    "$share_bin" --device 127.0.0.1:8443 --user operator --password-file "$work/wrong" \
      --image "$work/image.iso" --quiet >"$work/share.out" 2>&1 && status=0 || status=$?
    grep -q "check --user and the password" "$work/share.out" && break
    sleep 0.1
  done
  grep -q "check --user and the password" "$work/share.out" ||
    fail "--log=$destination: the login was not refused: $(cat "$work/share.out")"
  # The refusal is in the log before the device is stopped (nothing to wait for with null).
  local where=
  case $destination in
    stderr) where=$log ;;
    syslog) where=$work/syslog ;;
  esac
  if [[ -n $where ]]; then
    for _ in $(seq 200); do
      grep -q "login refused" "$where" && break
      sleep 0.05
    done
  fi
  kill -TERM "$pid"
  wait "$pid" || true
}

lines=("listening for the library on 127.0.0.1:8443" "login refused" "stopped")

run_device stderr
for line in "${lines[@]}"; do
  grep -q -- "$line" "$work/stderr.log" || fail "--log=stderr: no \"$line\": $(cat "$work/stderr.log")"
done
grep "login refused" "$work/stderr.log" | grep -q "error: " ||
  fail "--log=stderr: the refused login is not an error: $(cat "$work/stderr.log")"

run_device null
[[ ! -s $work/null.log ]] || fail "--log=null: the device wrote: $(cat "$work/null.log")"
[[ ! -s $work/syslog ]] || fail "--log=null: the device logged: $(cat "$work/syslog")"

run_device syslog
for line in "${lines[@]}"; do
  grep -q -- "$line" "$work/syslog" || fail "--log=syslog: no \"$line\" in the system log: $(cat "$work/syslog")"
  ! grep -q -- "$line" "$work/syslog.log" || fail "--log=syslog: \"$line\" on standard error"
done
echo "every line of the device's log went where --log said: stderr, null, syslog"
