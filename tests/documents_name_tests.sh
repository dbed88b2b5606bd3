#!/bin/bash
# documents_name_tests.sh ROOT: fails when a document of the source tree at
# ROOT names a test that does not exist, and prints each such name with its
# document and line.
#
# Documents are the Markdown files of the tree (build folders and .git left
# out). A document names a test in one of these ways:
#   - a GoogleTest name as a whole code span: `Suite.Name`, `Suite.*`,
#     `Prefix/Suite.Name`, with `*` anywhere and `/N` after the suite or the
#     name; its suite and its name each hold a lower-case letter (or are
#     `*`), so `BTREE.NDX` and file names are not taken for one. It must
#     match a test that a test file defines: TEST, TEST_F, TEST_P (alone and
#     under each INSTANTIATE_TEST_SUITE_P prefix), TYPED_TEST and
#     TYPED_TEST_P (suite and name as written, a type's /N left out);
#   - a bare CamelCase name as a whole code span, `ReadersKillAndStop`: it
#     must be the suite of a defined test or a word of the sources (a class,
#     a function); a name from outside the project is written with its owner
#     (`leveldb::MemTable`), which this check leaves alone;
#   - a test program or CTest test: a word ending in _test or _tests must be
#     an executable or a CTest test that a CMakeLists.txt defines, or with
#     .cpp, .c, .h or .sh after it, a file of the tree; a dotted word whose
#     first part is the group of a dotted CTest name (`keylab.end_to_end`)
#     must be a CTest name, unless its last part is a file's extension; a
#     code span `qkbtree_...`, `qkbt_...` or `keylab_...` must be a word of a
#     CMakeLists.txt or a source.
# Code spans may run over a line's end; a name is reported at the line where
# its span begins.
set -euo pipefail

root=${1:?usage: documents_name_tests.sh ROOT}
cd "$root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# tree_files EXPR...: the files under ROOT matching the find expression,
# build folders and .git left out.
tree_files() {
  find . \( -path './build*' -o -name .git -o -name '_deps' \) -prune -o \
    -type f \( "$@" \) -print | sed 's|^\./||' | LC_ALL=C sort
}

tree_files -name '*.md' >"$work/documents"
tree_files -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' -o -name '*.c' \
  >"$work/sources"
tree_files -name CMakeLists.txt -o -name '*.cmake' >"$work/cmake_files"
tree_files -name '*.def' -o -name '*.sh' -o -name '*.map' -o -name '*.in' >"$work/other_files"

# Every defined test as Suite.Name, one a line, and every INSTANTIATE prefix
# as Prefix/Suite. Each file is joined into one line first, so that a macro
# whose arguments wrap is read whole.
: >"$work/tests"
: >"$work/prefixes"
while IFS= read -r file; do
  joined=$(tr '\n' ' ' <"$file")
  grep -oE '\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*[A-Za-z_][A-Za-z0-9_]*\s*,\s*[A-Za-z_][A-Za-z0-9_]*\s*\)' \
    <<<"$joined" | sed -E 's/^[A-Z_]+\s*\(\s*([A-Za-z0-9_]+)\s*,\s*([A-Za-z0-9_]+)\s*\)$/\1.\2/' \
    >>"$work/tests" || true
  grep -oE '\bINSTANTIATE_(TYPED_)?TEST_SUITE_P\s*\(\s*[A-Za-z_][A-Za-z0-9_]*\s*,\s*[A-Za-z_][A-Za-z0-9_]*' \
    <<<"$joined" | sed -E 's/^[A-Z_]+\s*\(\s*([A-Za-z0-9_]+)\s*,\s*([A-Za-z0-9_]+)$/\1\/\2/' \
    >>"$work/prefixes" || true
done <"$work/sources"
LC_ALL=C sort -u -o "$work/tests" "$work/tests"
# The names a run lists: each test as written, and a parameterized one also
# under each prefix of its suite.
cp "$work/tests" "$work/full_names"
while IFS=/ read -r prefix suite; do
  grep -E "^$suite\." "$work/tests" | sed "s|^|$prefix/|" >>"$work/full_names" || true
done <"$work/prefixes"
LC_ALL=C sort -u -o "$work/full_names" "$work/full_names"
cut -d. -f1 "$work/tests" | LC_ALL=C sort -u >"$work/suites"

# Executables and CTest tests the CMakeLists define: add_executable,
# add_test(NAME ...) and the test functions whose first argument is the
# program (qkbtree_test, qkbtree_wine_test).
: >"$work/programs"
while IFS= read -r file; do
  joined=$(sed 's/#.*//' "$file" | tr '\n' ' ')
  grep -oE '\b(add_executable|qkbtree_test|qkbtree_wine_test)\s*\(\s*[A-Za-z0-9_.]+' <<<"$joined" |
    sed -E 's/.*\(\s*//' >>"$work/programs" || true
  grep -oE '\badd_test\s*\(\s*NAME\s+[A-Za-z0-9_.]+' <<<"$joined" | sed -E 's/.*NAME\s+//' \
    >>"$work/programs" || true
done <"$work/cmake_files"
LC_ALL=C sort -u -o "$work/programs" "$work/programs"
# The groups of dotted CTest names (keylab, qkbtree_bench, ...).
grep -F . "$work/programs" | cut -d. -f1 | LC_ALL=C sort -u >"$work/ctest_groups" || true

# Every word of the sources, the CMake files and the scripts.
cat "$work/sources" "$work/cmake_files" "$work/other_files" | tr '\n' '\0' |
  xargs -0 cat | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | LC_ALL=C sort -u >"$work/words"
# The base names of the files of the tree.
tree_files -name '*' | sed 's|.*/||' | LC_ALL=C sort -u >"$work/file_names"

# The code spans of every document, as "document<TAB>line<TAB>span", and
# every word of the text that could be a program, as
# "document<TAB>line<TAB>word".
: >"$work/spans"
: >"$work/words_in_text"
while IFS= read -r doc; do
  awk -v doc="$doc" -v spans="$work/spans" -v words="$work/words_in_text" '
    {
      line = $0
      # Words that may name a program or a CTest test, anywhere in the text.
      rest = line
      while (match(rest, /[A-Za-z0-9_.\/-]*[a-z0-9]_tests?(\.[a-z]+)?|[a-z][a-z0-9_]*\.[a-z][a-z0-9_]*/)) {
        word = substr(rest, RSTART, RLENGTH)
        sub(/^.*\//, "", word)
        print doc "\t" NR "\t" word >> words
        rest = substr(rest, RSTART + RLENGTH)
      }
      # A fenced block is code: its lines hold no code span.
      if (line ~ /^[ \t]*```/) { fenced = !fenced; open = 0; next }
      if (fenced) next
      # A code span ends with its paragraph.
      if (line ~ /^[ \t]*$/) open = 0
      # Code spans, which may continue from the line before.
      n = length(line)
      for (i = 1; i <= n; i++) {
        c = substr(line, i, 1)
        if (c != "`") {
          if (open) span = span c
          continue
        }
        if (open) {
          print doc "\t" start "\t" span >> spans
          open = 0
        } else {
          open = 1
          span = ""
          start = NR
        }
      }
      if (open) span = span " "
    }
  ' "$doc"
done <"$work/documents"

missing=0
report() {
  printf '%s:%s: %s\n' "$1" "$2" "$3"
  missing=$((missing + 1))
}

# match_any PATTERN FILE: whether a line of FILE matches the glob PATTERN.
match_any() {
  local pattern=$1 name
  while IFS= read -r name; do
    # shellcheck disable=SC2053
    [[ $name == $pattern ]] && return 0
  done <"$2"
  return 1
}

name_part='([A-Za-z_*][A-Za-z0-9_*]*)'
test_name="^([A-Za-z_][A-Za-z0-9_]*/)?$name_part(/[0-9*]+)?\\.$name_part(/[0-9*]+)?\$"
while IFS=$'\t' read -r doc line span; do
  if [[ $span =~ $test_name ]]; then
    prefix=${BASH_REMATCH[1]}
    suite=${BASH_REMATCH[2]}
    name=${BASH_REMATCH[4]}
    # Both parts hold a lower-case letter or are only stars: else a file
    # name or a constant.
    [[ $suite =~ [a-z] || $suite =~ ^\*+$ ]] || continue
    [[ $name =~ [a-z] || $name =~ ^\*+$ ]] || continue
    [[ $suite =~ ^[A-Z*] && $name =~ ^[A-Z*] ]] || continue
    pattern="$prefix$suite.$name"
    if ! match_any "$pattern" "$work/full_names"; then
      report "$doc" "$line" "\`$span\` names no test that a test file defines"
    fi
  elif [[ $span =~ ^[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*$ ]]; then
    if ! grep -qxF "$span" "$work/suites" && ! grep -qxF "$span" "$work/words"; then
      report "$doc" "$line" "\`$span\` names no test suite and nothing in the sources"
    fi
  elif [[ $span =~ ^(qkbtree|qkbt|keylab)_[a-z0-9_]+$ ]]; then
    if ! grep -qxF "$span" "$work/words"; then
      report "$doc" "$line" "\`$span\` names no program, test or target that the build defines"
    fi
  fi
done <"$work/spans"

extensions='^(exe|dll|so|a|lib|csv|png|md|txt|cpp|cc|c|h|hpp|sh|ndx|json|log|pc|cmake|def|map|in)$'
while IFS=$'\t' read -r doc line word; do
  word=${word%.}
  if [[ $word =~ _tests?$ ]]; then
    grep -qxF "$word" "$work/programs" ||
      report "$doc" "$line" "$word names no test program or CTest test that a CMakeLists.txt defines"
  elif [[ $word =~ _tests?\.(cpp|cc|c|h|sh)$ ]]; then
    grep -qxF "$word" "$work/file_names" ||
      report "$doc" "$line" "$word names no file of the tree"
  elif [[ $word == *.* ]]; then
    group=${word%%.*}
    grep -qxF "$group" "$work/ctest_groups" || continue
    [[ ${word##*.} =~ $extensions ]] && continue
    grep -qxF "$word" "$work/programs" ||
      report "$doc" "$line" "$word names no CTest test that a CMakeLists.txt defines"
  fi
done < <(LC_ALL=C sort -t $'\t' -k1,1 -k2,2n -k3,3 -u "$work/words_in_text")

if ((missing > 0)); then
  echo "$missing name(s) in the documents name no test, test program or CTest test of the tree" >&2
  exit 1
fi
echo "every test the documents name exists ($(wc -l <"$work/documents") documents," \
  "$(wc -l <"$work/tests") tests defined)"
