#!/usr/bin/env bash
# The device's systemd unit, where systemd is not PID 1: systemd-analyze verifies it, and its
# ExecStart= runs as the unit says, read from the unit itself: its own user (DynamicUser=, a
# free UID of systemd's dynamic range), only the capabilities of AmbientCapabilities= and
# CapabilityBoundingSet=, no new privileges, its Environment= defaults, the credentials of
# LoadCredential= in a directory readable by that user alone (%d). In a network namespace of its
# own, so that the unit's ports (443 for the library, 10809 for NBD) are free: the device binds
# 443 unprivileged, a library shares an image over TLS, and nbdcopy reads it back equal.
# Without the capability, the device fails and says which port, which option and what to grant.
#   service_unit_test.sh UNIT DEVICE_BIN SHARE_BIN
set -euo pipefail

unit=$(realpath "$1")
device_bin=$(realpath "$2")
share_bin=$(realpath "$3")
script_name=service_unit_test
# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
fail() { die "FAILED: $*"; }
((EUID == 0)) || fail "needs root (setpriv, a network namespace)"
for tool in systemd-analyze setpriv unshare ip openssl nbdcopy nbdkit; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup)"
done

if [[ -z ${MIRRANE_IN_NETNS:-} ]]; then
  exec unshare --net env MIRRANE_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/mirrane-service.XXXXXX")
chmod 755 "$work"
pids=()
at_exit 'rm -rf --one-file-system "$work"'
at_exit 'for pid in "${pids[@]}"; do stop_process "$pid"; done'

# --- The unit as it stands --------------------------------------------------------------------
service_values() { # KEY: every value of KEY= in [Service], one a line
  awk -v key="$1" '
    /^\[/ { section = $0 }
    section == "[Service]" && index($0, key "=") == 1 { print substr($0, length(key) + 2) }
  ' "$unit"
}
exec_start=$(service_values ExecStart)
[[ -n $exec_start ]] || fail "the unit has no ExecStart="
[[ $(service_values DynamicUser) == yes ]] || fail "the unit does not run as a user of its own"
[[ $(service_values NoNewPrivileges) == yes ]] || fail "the unit allows new privileges"
ambient=$(service_values AmbientCapabilities)
bounding=$(service_values CapabilityBoundingSet)
[[ $ambient == CAP_NET_BIND_SERVICE && $bounding == CAP_NET_BIND_SERVICE ]] ||
  fail "the unit's capabilities are \"$ambient\" / \"$bounding\", not CAP_NET_BIND_SERVICE alone"
program=${exec_start%% *}

# systemd-analyze checks the unit with the program that this test runs in place of ExecStart's.
mkdir -p "$work/unit"
sed "s|^ExecStart=$program |ExecStart=$device_bin |" "$unit" >"$work/unit/$(basename "$unit")"
systemd-analyze verify --man=no "$work/unit/$(basename "$unit")" ||
  fail "systemd-analyze verify reports the unit"
# Its sandbox as systemd rates it: an exposure below 2.0 (the threshold counts in tenths).
security=$(systemd-analyze security --offline=yes --threshold=19 "$work/unit/$(basename "$unit")" 2>&1) ||
  fail "the unit's exposure is 2.0 or more: $(grep -E 'Overall|✗' <<<"$security")"
grep 'Overall exposure' <<<"$security"

# The UID systemd would pick: a free one of its dynamic range.
uid=61184
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
  uid=$((uid + 1))
done

# The credentials the unit loads, made for this run, readable by the service's user alone.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" \
  2>/dev/null
fingerprint=$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2 |
  tr -d :)
(umask 077 && openssl rand -hex 16 >"$work/password")
"$device_bin" hash-password operator <"$work/password" >"$work/users"
credentials=$work/credentials
mkdir -m 0700 "$credentials"
while IFS= read -r credential; do
  name=${credential%%:*}
  source=$(basename "${credential#*:}")
  [[ -f $work/$source ]] || fail "the unit loads a credential this test does not know: $credential"
  install -m 0400 "$work/$source" "$credentials/$name"
done < <(service_values LoadCredential)
chown -R "$uid:$uid" "$credentials"
chmod 0500 "$credentials"

# The environment the unit sets, then ExecStart= with %d and the variables expanded as systemd
# does: ${NAME} as one word, $NAME split into words.
declare -A environment
for assignment in $(service_values Environment); do
  environment[${assignment%%=*}]=${assignment#*=}
done
command_line=()
for word in $exec_start; do
  word=${word//%d/$credentials}
  if [[ $word =~ ^\$([A-Z_]+)$ ]]; then
    # shellcheck disable=SC2206
    command_line+=(${environment[${BASH_REMATCH[1]}]:-})
    continue
  fi
  while [[ $word =~ \$\{([A-Z_]+)\} ]]; do
    word=${word//"${BASH_REMATCH[0]}"/${environment[${BASH_REMATCH[1]}]:-}}
  done
  command_line+=("$word")
done
[[ ${command_line[0]} == "$program" ]] || fail "cannot read ExecStart=: $exec_start"
command_line[0]=$device_bin
echo "unit's command line: ${command_line[*]}"

capability=${ambient,,}
capability=${capability#cap_}
as_the_unit() { # [CAPABILITIES]: the unit's user, its capabilities or none, no new privileges
  local caps=-all
  [[ -n ${1:-} ]] && caps=-all,+$1
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps="$caps" \
    --ambient-caps="$caps" --bounding-set="$caps" --no-new-privs -- "${command_line[@]}"
}
wait_for_log() { # FILE TEXT PID: up to 30 seconds while PID lives
  local _
  for _ in $(seq 300); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# --- Without the capability: the port is refused, and the device says what to do ----------------
status=0
(as_the_unit) >"$work/denied.log" 2>&1 || status=$?
((status != 0)) || fail "the device started on port 443 without CAP_NET_BIND_SERVICE"
for text in "0.0.0.0:443" "--listen" "CAP_NET_BIND_SERVICE"; do
  grep -q -- "$text" "$work/denied.log" ||
    fail "the refused port's message lacks \"$text\": $(cat "$work/denied.log")"
done

# --- As the unit says: the service binds 443 and serves ---------------------------------------
as_the_unit "$capability" >"$work/device.log" 2>&1 &
device_pid=$!
pids+=("$device_pid")
wait_for_log "$work/device.log" "NBD exports" "$device_pid" ||
  fail "the service did not start: $(tail -n 5 "$work/device.log")"
grep -q "listening for the library on 0.0.0.0:443" "$work/device.log" ||
  fail "the service does not listen on 0.0.0.0:443: $(cat "$work/device.log")"
status_file=/proc/$device_pid/status
read -r _ real effective _ < <(grep '^Uid:' "$status_file")
[[ $real == "$uid" && $effective == "$uid" ]] || fail "the service runs as UID $real/$effective"
for set in CapEff CapPrm CapBnd CapAmb; do
  value=$(awk -v set="$set:" '$1 == set { print $2 }' "$status_file")
  # CAP_NET_BIND_SERVICE is capability 10.
  [[ $value == 0000000000000400 ]] || fail "the service's $set is $value, not CAP_NET_BIND_SERVICE alone"
done

head -c $((3 * 1024 * 1024 + 2048)) /dev/urandom >"$work/image.iso"
"$share_bin" --device 127.0.0.1:443 --user operator --password-file "$work/password" --secure \
  --pin "$fingerprint" --image "$work/image.iso" --as cdrom --quiet >"$work/share.log" 2>&1 &
share_pid=$!
pids=("$share_pid" "${pids[@]}")
wait_for_log "$work/device.log" "drive1 is exported" "$share_pid" ||
  fail "the library's share did not arrive: $(tail -n 5 "$work/share.log" "$work/device.log")"
nbdcopy "nbd://127.0.0.1:10809/drive1" "$work/readback.iso"
cmp "$work/image.iso" "$work/readback.iso" || fail "the image read back over NBD differs"
echo "the unit's service ran as UID $uid with CAP_NET_BIND_SERVICE alone on 0.0.0.0:443"
