#!/bin/bash
# Checks that the shared library exports exactly the calls its header
# declares: every QKBT_API function of qkbtree.h, and no other symbol (no
# C++ template code, no engine internals).
#   exports_test.sh LIBRARY HEADER
set -euo pipefail
library=$1
header=$2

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
echo "$library exports the $(echo "$declared" | wc -l) calls of $(basename "$header") and nothing else"
