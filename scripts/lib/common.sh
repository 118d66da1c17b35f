# Shell helpers of the project's scripts and shell tests: messages, waiting, clean-up on exit,
# and starting the reference device. Source it after naming the script:
#   script_name=main-demo
#   source "$root/scripts/lib/common.sh"
# Nothing here changes the shell's options; the scripts set their own.

say() {
  if [[ -t 1 ]]; then
    printf '\033[1m==> %s\033[0m\n' "$*"
  else
    printf '==> %s\n' "$*"
  fi
}

die() {
  printf '%s: %s\n' "${script_name:-script}" "$*" >&2
  exit 1
}

# wait_for SECONDS COMMAND [ARG...]: runs COMMAND every tenth of a second until it succeeds;
# 1 when SECONDS pass first.
wait_for() {
  local tenths=$(($1 * 10)) i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# log_has FILE TEXT: FILE holds TEXT (fixed text, not a pattern).
log_has() { grep -qF -- "$2" "$1" 2>/dev/null; }

# log_count FILE TEXT: how many lines of FILE hold TEXT.
log_count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# --- Clean-up on exit -------------------------------------------------------------------------
# at_exit COMMAND: runs COMMAND (evaluated then, so it sees the variables as they are at the end)
# when the script exits, the last registered first; the script's exit status is kept. Ctrl-C
# and SIGTERM exit with 130.
_at_exit_commands=()
at_exit() {
  _at_exit_commands+=("$1")
  if ((${#_at_exit_commands[@]} == 1)); then
    trap _run_at_exit EXIT
    trap 'exit 130' INT TERM
  fi
}
_run_at_exit() {
  local status=$? i
  trap - EXIT INT TERM
  # Every command runs, failing or not: under set -e the first failure (the status handed on
  # below included) would end the clean-up there.
  set +e
  for ((i = ${#_at_exit_commands[@]} - 1; i >= 0; i--)); do
    (exit "$status")  # so that each command sees the script's status in $?
    eval "${_at_exit_commands[i]}" || true
  done
  exit "$status"
}

# stop_process PID [SIGNAL]: sends SIGNAL (TERM) to PID when it still runs and waits for it; an
# empty PID is nothing to stop.
stop_process() {
  local pid=$1 signal=${2:-TERM}
  [[ -n $pid ]] || return 0
  kill -"$signal" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# show_tail FILE...: the last lines of each non-empty FILE on standard error.
show_tail() {
  local log
  for log in "$@"; do
    [[ -s $log ]] && { printf -- '--- %s\n' "$log" >&2; tr -d '\r' <"$log" | tail -n 30 >&2; }
  done
  return 0
}

# --- The reference device ---------------------------------------------------------------------
# start_device DEVICE_BIN WORK_DIR [MIRRANE-DEVICE OPTION...]: starts mirrane-device on loopback
# (the library's port and NBD on free ports unless the options say otherwise), its output in
# WORK_DIR/device.log, and waits up to 30 seconds for its ports file. Sets device_pid,
# device_address (HOST:PORT for the library), device_port, nbd_uri (nbd://HOST:PORT/) and
# nbd_port. 1 when the device ended or did not tell its ports in time.
start_device() {
  local bin=$1 work=$2
  shift 2
  local ports=$work/device.ports
  rm -f "$ports"
  "$bin" --listen 127.0.0.1:0 --nbd 127.0.0.1:0 --ports-file "$ports" "$@" \
    >"$work/device.log" 2>&1 &
  device_pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    [[ -s $ports ]] && break
    kill -0 "$device_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  [[ -s $ports ]] || return 1
  device_address=$(sed -n 's/^library=//p' "$ports")
  device_port=${device_address##*:}
  nbd_uri=$(sed -n 's/^nbd=//p' "$ports")
  nbd_port=${nbd_uri##*:}
  nbd_port=${nbd_port%%/*}
  [[ -n $device_port && -n $nbd_uri ]]
}

# --- Network namespaces -----------------------------------------------------------------------
# veth_namespace NAMESPACE OCTET: makes the network namespace NAMESPACE, joined to this one by a
# veth pair on the first 10.OCTET.N.0/24 (N from 20 to 219) that no interface here uses: this
# end is .1, the namespace's end .2, its loopback up. The choice and the making hold a lock, so
# that tests started at once never take the same network. Prints "INTERFACE 10.OCTET.N" (this
# end's interface, to delete with the namespace); 1 when none is free or a step failed.
veth_namespace() {
  local space=$1 octet=$2
  (
    flock 8
    for ((i = 0; i < 200; i++)); do
      n=$(((BASHPID + i) % 200 + 20))
      net=10.$octet.$n outside=mv${octet}x${n}h inside=mv${octet}x${n}n
      ip -o -4 addr show | grep -qF " $net." && continue
      ip link show "$outside" >/dev/null 2>&1 && continue
      ip netns add "$space" &&
        ip link add "$outside" type veth peer name "$inside" &&
        ip link set "$inside" netns "$space" &&
        ip addr add "$net.1/24" dev "$outside" &&
        ip link set "$outside" up &&
        ip netns exec "$space" ip addr add "$net.2/24" dev "$inside" &&
        ip netns exec "$space" ip link set "$inside" up &&
        ip netns exec "$space" ip link set lo up || exit 1
      echo "$outside $net"
      exit 0
    done
    exit 1
  ) 8>"${TMPDIR:-/tmp}/mirrane-veth.lock"
}
