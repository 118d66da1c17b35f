#!/bin/bash
# Runs a command where no name server ever answers: in a network and mount namespace of its own
# (unshare -mn), whose /etc/resolv.conf names 127.0.0.1, where a socket takes every query and
# answers none. Needs root.
# usage: silent_name_server.sh COMMAND...
set -euo pipefail
if [[ ${MIRRANE_IN_NAMESPACE:-} != 1 ]]; then
  MIRRANE_IN_NAMESPACE=1 exec unshare --mount --net "$0" "$@"
fi
ip link set lo up
dir=$(mktemp -d)
trap 'kill "$hole" 2>/dev/null; rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:3\n' > "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("listening", flush=True)
while True:
    s.recvfrom(4096)
' > "$dir/hole.log" 2>&1 < /dev/null &
hole=$!
for _ in $(seq 100); do grep -q listening "$dir/hole.log" && break; sleep 0.05; done
"$@"
