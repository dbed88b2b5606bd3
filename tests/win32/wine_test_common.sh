# What the Wine test scripts share; sourced by them after `set -u`. Skips the
# test (exit 77) when run without the Wine set up by run-wine-tests, and gives:
#   expected_dir  the expected transcripts of the Linux end-to-end test
#   work          a temporary folder, removed at exit
#   fail MESSAGE  prints MESSAGE and counts a failure in $failures
#   winpath PATH  the Windows name of a file (Wine's drive Z: is the root)
[[ -n "${KEYLAB_WINE:-}" ]] || { echo "no Wine set up; run tests/win32/run-wine-tests"; exit 77; }

expected_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../expected" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "$*"
  failures=$((failures + 1))
}

winpath() { local p=${1//\//\\}; echo "Z:$p"; }
