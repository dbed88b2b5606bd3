#!/bin/bash
# Checks the built Windows pair without running it:
#   - keylab.exe is a GUI-subsystem program;
#   - QKBTREE.DLL exports exactly the calls that qkbtree.h declares, by plain
#     name (QKBTOPEN, not _QKBTOPEN@16), and keylab.exe imports the ones it
#     calls from QKBTREE.DLL by those names;
#   - both import only Windows' own DLLs (and keylab.exe QKBTREE.DLL): the C
#     and C++ runtimes are linked in.
#
#   check_pe.sh OBJDUMP KEYLAB_EXE QKBTREE_DLL HEADER
set -u
objdump=$1 exe=$2 dll=$3 header=$4
failures=0
fail() {
  echo "$*"
  failures=$((failures + 1))
}

# DLL names imported by a file, one a line.
imported_dlls() { "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | sort -u; }
# Names listed after "DLL Name: $2" in the import table of $1.
imported_names() {
  "$objdump" -p "$1" | awk -v dll="$2" '
    /DLL Name:/ { inside = ($3 == dll); next }
    inside && /^\s*$/ { inside = 0 }
    inside && $1 ~ /^[0-9a-f]+$/ && NF == 3 { print $3 }' | sort -u
}

"$objdump" -p "$exe" | grep -q 'Subsystem.*(Windows GUI)' || fail "keylab.exe is not a GUI program"

declared=$(sed -n 's/.*QKBT_CALL \([A-Z]*\)(.*/\1/p' "$header" | sort -u)
exported=$("$objdump" -p "$dll" | awk '
  /\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
  inside && /^\s*$/ { inside = 0 }
  inside { print $NF }' | sort -u)
[[ -n "$declared" ]] || fail "no calls found in $header"
[[ "$exported" == "$declared" ]] ||
  fail "QKBTREE.DLL exports differ from qkbtree.h:" $'\n' "$(diff <(echo "$declared") <(echo "$exported"))"

imported=$(imported_names "$exe" QKBTREE.DLL)
[[ -n "$imported" ]] || fail "keylab.exe imports nothing from QKBTREE.DLL"
for name in $imported; do
  grep -qx "$name" <<<"$declared" || fail "keylab.exe imports $name, not a plain name of qkbtree.h"
done

system_dlls='^(KERNEL32|USER32|OLEAUT32|msvcrt|ADVAPI32)\.dll$'
for file in "$exe" "$dll"; do
  while read -r name; do
    [[ "$name" == QKBTREE.DLL && "$file" == "$exe" ]] && continue
    grep -Eiq "$system_dlls" <<<"$name" || fail "$(basename "$file") needs $name"
  done < <(imported_dlls "$file")
done

exit $((failures > 0))
