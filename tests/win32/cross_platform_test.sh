#!/bin/bash
# One file format on both platforms: an index written by the Linux build is
# read, listed and extended by the Windows build, and the other way round.
#
#   - keylab: a first run by one build, then a later run by the other in the
#     same folder; each run's boxes must equal the expected files.
#   - qkbt_interop: one build creates an index and adds numbered keys, the
#     other lists it (the same listing) and adds more, the first lists all
#     of them; `qkbt check` of each build finds every file sound.
#
#   cross_platform_test.sh WINDOWS_BUILD_DIR
#
# Needs the Wine set up by run-wine-tests (KEYLAB_WINE, a prefix, DISPLAY)
# and the Linux build in LINUX_BUILD_DIR.
set -u
source "$(dirname "$0")/wine_test_common.sh"
linux=${LINUX_BUILD_DIR:-}
[[ -x "$linux/keylab" ]] || { echo "no Linux build in LINUX_BUILD_DIR ('$linux')"; exit 77; }
windows=$(realpath "$1")

# tool linux|windows COMMAND FILE [OUTPUT | FIRST COUNT]: that build's
# qkbt_interop; file names are given as Linux paths.
tool() {
  local side=$1 command=$2 file=$3
  shift 3
  if [[ $side == linux ]]; then
    "$linux/qkbtree/tests/qkbt_interop" "$command" "$file" "$@"
  elif [[ $command == list ]]; then
    "$KEYLAB_WINE" "$windows/qkbt_interop.exe" list "$(winpath "$file")" "$(winpath "$1")"
  else
    "$KEYLAB_WINE" "$windows/qkbt_interop.exe" "$command" "$(winpath "$file")" "$@"
  fi
}

# keylab_run linux|windows FOLDER EXPECTED_FILE
keylab_run() {
  local side=$1 folder=$2 expected=$3 status=0
  if [[ $side == linux ]]; then
    (cd "$folder" && "$linux/keylab" >"$work/transcript" 2>&1 </dev/null) || status=$?
  else
    cp "$windows/keylab.exe" "$windows/QKBTREE.DLL" "$folder/"
    "$KEYLAB_WINE" "$windows/box_driver.exe" "$(winpath "$folder/keylab.exe")" "$(winpath "$folder")" \
      "$(winpath "$work/transcript")" || status=$?
  fi
  [[ $status -eq 0 ]] || fail "keylab on $side in $folder: exit code $status"
  cmp -s "$work/transcript" "$expected_dir/$expected" ||
    fail "keylab on $side in $folder: boxes differ from $expected"
}

# check FILE: both builds' checkers find FILE sound.
check() {
  "$linux/qkbtree/qkbt" check "$1" >/dev/null || fail "Linux qkbt check $1 failed"
  "$KEYLAB_WINE" "$windows/qkbtree/qkbt.exe" check "$(winpath "$1")" >/dev/null ||
    fail "Windows qkbt check $1 failed"
}

# expect COUNT: the listing of keys 0 .. COUNT - 1, made by the Linux build
# in a file of its own, into $work/expected.
expect() {
  rm -f "$work/model.NDX"
  tool linux add "$work/model.NDX" 0 "$1" && tool linux list "$work/model.NDX" "$work/expected"
}

# interop WRITER READER: WRITER creates an index and adds keys, READER lists
# them and adds more, WRITER lists them all.
interop() {
  local writer=$1 reader=$2 file="$work/$1-first.NDX"
  tool "$writer" add "$file" 0 600 || fail "$writer: adding to a new index failed"
  tool "$reader" list "$file" "$work/listed" || fail "$reader: listing the $writer index failed"
  expect 600
  cmp -s "$work/listed" "$work/expected" || fail "$reader lists the $writer index differently"
  tool "$reader" add "$file" 600 900 || fail "$reader: extending the $writer index failed"
  tool "$writer" list "$file" "$work/listed" || fail "$writer: listing the extended index failed"
  expect 1500
  cmp -s "$work/listed" "$work/expected" || fail "$writer lists the index $reader extended differently"
  check "$file"
}

for pair in "linux windows" "windows linux"; do
  set -- $pair
  folder=$(mktemp -d -p "$work")
  keylab_run "$1" "$folder" first_run.txt
  keylab_run "$2" "$folder" later_run.txt
  check "$folder/BTREE.NDX"
  interop "$1" "$2"
done

exit $((failures > 0))
