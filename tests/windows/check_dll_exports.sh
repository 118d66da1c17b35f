#!/bin/bash
# check_dll_exports.sh OBJDUMP DLL HEADER
# Fails unless DLL is a 32-bit PE DLL that exports every CDExtraction* function declared in
# HEADER under its plain, undecorated name.
set -uo pipefail
objdump=$1 dll=$2 header=$3

fail=0
error() {
  echo "FAIL: $*"
  fail=1
}

[[ -f $dll ]] || {
  echo "FAIL: $dll does not exist"
  exit 1
}
headers=$("$objdump" -f "$dll") || exit 1
private=$("$objdump" -p "$dll") || exit 1
sections=$("$objdump" -h "$dll") || exit 1

grep -q 'file format pei-i386' <<<"$headers" || error "$dll is not a 32-bit PE file"
grep -q 'architecture: i386' <<<"$headers" || error "$dll is not built for i386"
grep -qE '^Magic[[:space:]]+010b' <<<"$private" || error "$dll has no PE32 optional header"
grep -qE '^[[:space:]]+DLL[[:space:]]*$' <<<"$private" || error "$dll is not marked as a DLL"
grep -qE '[[:space:]]\.rsrc[[:space:]]' <<<"$sections" || error "$dll carries no resources"

# The names the DLL exports, from the export name table ("[   n] +base[ k] 0000 Name"
# or "[   n] Name" depending on the binutils version).
exported=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                on && /^[[:space:]]*$/ {on = 0}
                on && /^[[:space:]]*\[/ {print $NF}' <<<"$private" | sort -u)
[[ -n $exported ]] || error "$dll exports no names"

# Every function the public header declares with MIRRANE_API (comments removed first).
declared=$(perl -0777 -ne 's{/\*.*?\*/}{}gs; s{//[^\n]*}{}g;
  while (/MIRRANE_API\b[^;{]*?\b(CDExtraction\w+)\s*\(/g) { print "$1\n" }' "$header" | sort -u)
[[ -n $declared ]] || error "no CDExtraction functions found in $header"

missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
[[ -z $missing ]] || error "not exported by plain name:" $missing
decorated=$(grep -E '@|^_CDExtraction' <<<"$exported")
[[ -z $decorated ]] || error "decorated export names:" $decorated

if ((fail)); then
  echo "exports of $dll:"
  echo "$exported"
  exit 1
fi
echo "$dll: 32-bit PE DLL, all $(wc -l <<<"$declared") API functions exported by plain name"
