#!/bin/bash
# keylab.exe under Wine, in a folder holding only keylab.exe and QKBTREE.DLL:
# box_driver.exe answers its message boxes, and the texts it records must
# equal the expected files of the Linux end-to-end test byte for byte (four
# boxes on a first run, three on a later one; exit code 0 both times). Also:
# without a display the program still runs to its end and exits 0, and
# without QKBTREE.DLL Windows refuses to start it.
#
#   keylab_wine_test.sh BOX_DRIVER KEYLAB_EXE QKBTREE_DLL
#
# Needs the Wine set up by run-wine-tests (KEYLAB_WINE, a prefix, DISPLAY).
set -u
source "$(dirname "$0")/wine_test_common.sh"

driver=$(realpath "$1")

# A fresh folder with nothing but the given files.
fresh_folder() {
  local dir
  dir=$(mktemp -d -p "$work")
  cp "$@" "$dir/"
  echo "$dir"
}

# drive NAME FOLDER EXPECTED_FILE: one run of keylab.exe in FOLDER.
drive() {
  local name=$1 folder=$2 expected=$3 status=0
  "$KEYLAB_WINE" "$driver" "$(winpath "$folder/keylab.exe")" "$(winpath "$folder")" \
    "$(winpath "$work/transcript")" || status=$?
  [[ $status -eq 0 ]] || fail "$name: exit code $status, expected 0"
  if ! cmp -s "$work/transcript" "$expected_dir/$expected"; then
    fail "$name: the boxes' texts differ from $expected:"
    diff <(cat -A "$expected_dir/$expected") <(cat -A "$work/transcript") | head -40
  fi
}

folder=$(fresh_folder "$2" "$3")
drive "first run" "$folder" first_run.txt
[[ -f "$folder/BTREE.NDX" ]] || fail "first run left no BTREE.NDX"
drive "later run" "$folder" later_run.txt

# No display: every box fails to show, the run goes on and exits 0.
folder=$(fresh_folder "$2" "$3")
status=0
(cd "$folder" && DISPLAY= "$KEYLAB_WINE" ./keylab.exe) || status=$?
[[ $status -eq 0 ]] || fail "run without a display: exit code $status, expected 0"
[[ -f "$folder/BTREE.NDX" ]] || fail "run without a display left no BTREE.NDX"

# No QKBTREE.DLL: the program is not started (0xC0000135, whose low byte
# the shell sees), and it leaves no index file.
folder=$(fresh_folder "$2")
status=0
(cd "$folder" && "$KEYLAB_WINE" ./keylab.exe) >/dev/null 2>&1 || status=$?
[[ $status -eq 53 ]] || fail "run without QKBTREE.DLL: exit code $status, expected 53"
[[ ! -e "$folder/BTREE.NDX" ]] || fail "run without QKBTREE.DLL wrote BTREE.NDX"

exit $((failures > 0))
