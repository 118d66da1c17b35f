#!/bin/bash
# check_windows_floor.sh OBJDUMP FILE...
# Fails unless every FILE is a PE file whose header asks for Windows 6.0 (Vista) or later: the
# operating-system and subsystem versions are both 6.0, so that an older loader refuses it.
set -uo pipefail
objdump=$1
shift

fail=0
for file in "$@"; do
  if [[ ! -f $file ]]; then
    echo "FAIL: $file does not exist"
    fail=1
    continue
  fi
  header=$("$objdump" -p "$file") || { fail=1; continue; }
  for field in MajorOSystemVersion:6 MinorOSystemVersion:0 MajorSubsystemVersion:6 \
    MinorSubsystemVersion:0; do
    name=${field%%:*} want=${field##*:}
    got=$(awk -v name="$name" '$1 == name {print $2}' <<<"$header")
    if [[ $got != "$want" ]]; then
      echo "FAIL: $(basename "$file"): $name is ${got:-missing}, not $want"
      fail=1
    fi
  done
  subsystem=$(awk '$1 == "Subsystem" {print $3, $4}' <<<"$header")
  echo "$(basename "$file"): Windows 6.0, subsystem $subsystem"
done
exit $fail
