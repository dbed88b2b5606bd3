#!/bin/bash
# Runs a built keylab in a fresh empty folder with standard output on a pipe
# (plain mode) and compares what it writes, byte for byte, with the expected
# files beside this script. Every run must exit with 0 and write nothing to
# standard error.
#
# The expected files are the program's own texts byte for byte; their spelling
# is deliberate ("succesfully", "16 Keys has been found" are what the program
# must show): do not correct them.
#
#   keylab_run_test.sh real KEYLAB
#       the program on the real index library: a first run, then a later run
#       against the file the first left, then one more with arguments.
#   keylab_run_test.sh double KEYLAB_ON_DOUBLE
#       the program linked with the scripted double (it keeps no file): a
#       first run.
#   keylab_run_test.sh substituted KEYLAB DOUBLE_LIBRARY
#       the program on the real index library, with the double in LD_PRELOAD
#       scripted to fail the probe search with status 7: the output must
#       come from the double, and no index file may appear.
set -u

mode=$1
program=$(realpath "$2")
expected_dir=$(cd "$(dirname "$0")/expected" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run NAME EXPECTED_FILE [ARGS...]: runs the program in $work.
run() {
  local name=$1 expected=$2
  shift 2
  local status=0
  (cd "$work" && "$program" "$@" >"$work/.out" 2>"$work/.err" </dev/null) || status=$?
  if [[ $status -ne 0 ]]; then
    echo "$name: exit code $status, expected 0"
    failures=$((failures + 1))
  fi
  if [[ -s "$work/.err" ]]; then
    echo "$name: standard error is not empty:"
    head -c 2000 "$work/.err"
    failures=$((failures + 1))
  fi
  if ! cmp -s "$work/.out" "$expected_dir/$expected"; then
    echo "$name: standard output differs from $expected:"
    diff <(cat -A "$expected_dir/$expected") <(cat -A "$work/.out") | head -40
    failures=$((failures + 1))
  fi
  rm -f "$work/.out" "$work/.err"
}

case $mode in
  real)
    run "first run" first_run.txt
    [[ -f "$work/BTREE.NDX" ]] || { echo "first run left no BTREE.NDX"; failures=$((failures + 1)); }
    run "later run" later_run.txt
    run "run with arguments" later_run.txt --help /x "two words"
    ;;
  double)
    run "first run on the double" first_run.txt
    ;;
  substituted)
    export LD_PRELOAD=$(realpath "$3")
    export QKBTREE_DOUBLE_SCRIPT="QKBTSEARCH:1=7,7"
    # The sanitizer runtime need not come first when a library is preloaded.
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
    run "run with a substituted index library" substituted_run.txt
    [[ ! -e "$work/BTREE.NDX" ]] || { echo "the real index library was used"; failures=$((failures + 1)); }
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac

exit $((failures > 0))
