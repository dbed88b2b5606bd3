#!/bin/bash
# Checks that the package says which interface the library offers: the
# version of the CMake package and of the pkg-config file is the same, at
# least the newest symbol-version node the library exports (QKBTREE_1.2 asks
# for 1.2), so that find_package(qkbtree 1.2) and pkg-config
# --atleast-version=1.2 find a library with the calls of 1.2; and its major
# number is the soname's (libqkbtree.so.1: 1.x), which changes only when
# programs built against the library would no longer run with it.
#   package_version_test.sh LIBRARY PC_FILE CONFIG_VERSION_FILE
set -euo pipefail
library=$1
pc_file=$2
config_version=$3

fail() {
  echo "package version: $*"
  exit 1
}

pc_version=$(sed -n 's/^Version: *//p' "$pc_file")
cmake_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$config_version")
[[ -n $pc_version && -n $cmake_version ]] || fail "no version in $pc_file or $config_version"
[[ $pc_version == "$cmake_version" ]] ||
  fail "$pc_file says $pc_version, $config_version says $cmake_version"

# The version nodes (type A) the library defines: QKBTREE_1, QKBTREE_1.1, ...
newest_node=$(nm -D --defined-only "$library" | awk '$2 == "A" && $3 ~ /^QKBTREE_/ { print $3 }' |
              sort -V | tail -n 1)
[[ -n $newest_node ]] || fail "$library defines no QKBTREE_ version node"
interface=${newest_node#QKBTREE_}
# 1.2 -> 1.2.0, so that it sorts beside a package version of three numbers.
while [[ $(tr -cd . <<<"$interface" | wc -c) -lt 2 ]]; do interface+=.0; done
if [[ $(printf '%s\n%s\n' "$interface" "$pc_version" | sort -V | tail -n 1) != "$pc_version" ]]; then
  fail "the package is version $pc_version, older than the calls of $newest_node the library" \
       "exports: a program asking for ${newest_node#QKBTREE_} would not find it"
fi

soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ ${soname##*.so.} == "${pc_version%%.*}" ]] ||
  fail "the soname $soname and the package version $pc_version differ in their major number"
echo "package version $pc_version: the interface of $newest_node, soname $soname"
