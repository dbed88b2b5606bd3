#!/bin/bash
# Checks that the shared library exports exactly the calls its header
# declares: every QKBT_API function of qkbtree.h, and no other symbol (no
# C++ template code, no engine internals). With DEF, also that the Windows
# export list names the same calls, each with the bytes of its arguments
# (name@bytes, 4 a parameter on 32-bit Windows), so a call added to the
# header and forgotten there fails here, not only in the Windows build.
#   exports_test.sh LIBRARY HEADER [DEF]
set -euo pipefail
library=$1
header=$2
def=${3:-}

declared=$(grep -oE 'QKBT_CALL +QK[A-Z]+\(' "$header" | sed -E 's/QKBT_CALL +//; s/\(//' | sort -u)
# Defined dynamic symbols, without their version ("QKEXIST@@QKBTREE_1") and
# without the version node itself (type A).
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' |
           sort -u)

if [[ -z $declared ]]; then
  echo "no QK calls found in $header"
  exit 1
fi
if [[ $declared != "$exported" ]]; then
  echo "exports of $library differ from the calls of $header (< declared, > exported):"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
if [[ -n $def ]]; then
  # name@bytes for each declaration, from the header joined into one line.
  expected_def=$(tr '\n' ' ' <"$header" | grep -oE 'QKBT_CALL +QK[A-Z]+\([^)]*\)' |
    sed -E 's/QKBT_CALL +//' |
    awk -F'(' '{ n = split($2, params, ","); print $1 "@" 4 * n }' | sort -u)
  listed_def=$(awk '/^EXPORTS/ { inside = 1; next } inside && NF { print $1 }' "$def" | sort -u)
  if [[ $expected_def != "$listed_def" ]]; then
    echo "$def differs from the calls of $header (< declared, > listed):"
    diff <(echo "$expected_def") <(echo "$listed_def") || true
    exit 1
  fi
fi
echo "$library exports the $(echo "$declared" | wc -l) calls of $(basename "$header") and nothing else"
