#!/bin/bash
# Draws the benchmark's figures: ops/s against N, one line per engine, log
# scales, one panel per measure; the panels for search misses and for the
# resident memory an engine adds (MiB) only when the CSV has those figures.
# The memory panel draws each engine's anonymous memory (its own: heap,
# caches) as a solid line and its whole resident growth, mapped file pages
# included (the system's page cache, for engines that map their file), as a
# dashed one.
#
#   bench/plot.sh [BENCH.csv [OUT.png]]
#
# BENCH.csv defaults to build/bench/bench.csv (where build/bench/qkbtree_bench
# writes by default), OUT.png to the CSV's name with .png, beside it: both in
# the build folder. Needs gnuplot (Debian gnuplot-nox). The CSV is what the
# benchmark writes: n,engine,metric,value. Each N's figures are medians of
# that N's runs, in which the engines alternate; different N may come from
# different runs (the title says so), so compare engines within one N.
set -euo pipefail
if (($# > 2)); then
  echo "usage: $0 [BENCH.csv [OUT.png]]" >&2
  exit 2
fi
csv=${1:-build/bench/bench.csv}
png=${2:-${csv%.csv}.png}
[[ -r $csv ]] || {
  echo "$0: cannot read $csv (run build/bench/qkbtree_bench first)" >&2
  exit 1
}
command -v gnuplot >/dev/null || {
  echo "$0: gnuplot is not installed (apt-get install gnuplot-nox)" >&2
  exit 1
}
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# One data file per engine and measure: "n value" lines in N order.
engines=$(tail -n +2 "$csv" | cut -d, -f2 | awk '$0 != "bare" && !seen[$0]++')
for engine in $engines; do
  for metric in nosync_insert durable_insert search_hit traverse_asc search_miss rss_growth \
    anon_growth; do
    awk -F, -v e="$engine" -v m="$metric" '$2 == e && $3 == m { print $1, $4 }' "$csv" |
      sort -n >"$data/$engine.$metric"
  done
done
# Bare commits (the writes of a durable commit, no engine), drawn with the
# durable inserts.
awk -F, '$2 == "bare" && $3 == "bare_commit" { print $1, $4 }' "$csv" | sort -n \
  >"$data/bare.durable_insert"

# Whether any engine has figures for metric.
has() { cat "$data"/*."$1" 2>/dev/null | grep -q .; }

# A range for gnuplot that holds the values in column 1 of stdin: the
# autoscaled one, unless they are all one value (one N, or one engine at one
# N), which gnuplot cannot autoscale (it warns of an empty range): then a
# factor of 2 either side, as suits a log scale.
range() {
  awk 'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 }
       END { if (NR > 0 && lo == hi && lo > 0) printf "[%g:%g]\n", lo / 2, hi * 2; else print "[*:*]" }'
}

panels=4
for metric in search_miss rss_growth; do
  if has $metric; then panels=$((panels + 1)); fi
done

panel() {  # metric title [ylabel]
  local metric=$1 title=$2 ylabel=${3:-ops/s} plots=() engine
  for engine in $engines; do
    plots+=("'$data/$engine.$metric' using 1:2 with linespoints title '$engine'")
  done
  if [[ $metric == anon_growth ]]; then
    plots=()
    for engine in $engines; do
      plots+=("'$data/$engine.anon_growth' using 1:2 with linespoints title '$engine, anonymous'")
      plots+=("'$data/$engine.rss_growth' using 1:2 with linespoints dashtype 2 title '$engine, mapped file pages too'")
    done
  fi
  local files=("$data"/*."$metric")
  if [[ $metric == anon_growth ]]; then files+=("$data"/*.rss_growth); fi
  if [[ $metric == durable_insert && -s $data/bare.durable_insert ]]; then
    # With points: at one N a line alone draws nothing.
    plots+=("'$data/bare.durable_insert' using 1:2 with linespoints dashtype 2 title 'bare commits'")
  fi
  local joined
  joined=$(IFS=,; echo "${plots[*]}")
  echo "set yrange $(cat "${files[@]}" | cut -d' ' -f2 | range)"
  echo "set title '$title'"
  echo "set ylabel '$ylabel'"
  echo "plot $joined"
}

{
  echo "set terminal pngcairo size 1200,$((450 * ((panels + 1) / 2))) noenhanced"
  echo "set output '$png'"
  echo "set logscale xy"
  echo "set xlabel 'N (keys)'"
  echo "set xrange $(tail -n +2 "$csv" | cut -d, -f1 | range)"
  # The legend below each panel, where it neither hides a line nor is cut
  # at the picture's edge; margins wide enough for the tick labels.
  echo "set key below horizontal"
  echo "set lmargin 12"
  echo "set rmargin 6"
  echo "set grid"
  echo "set multiplot layout $(((panels + 1) / 2)),2 title 'QKBTREE, LMDB, SQLite: medians per N (engines alternate within a run; rows of different N may come from different runs)'"
  panel nosync_insert 'inserts/s, no sync per insert (random order)'
  panel durable_insert 'inserts/s, durable each'
  panel search_hit 'search hits/s (random order)'
  panel traverse_asc 'ascending traversal entries/s'
  if has search_miss; then panel search_miss 'search misses/s (random order)'; fi
  if has anon_growth; then
    panel anon_growth 'RSS growth while in use: anonymous (solid), all (dashed)' 'MiB'
  elif has rss_growth; then
    panel rss_growth 'RSS growth while in use' 'MiB'
  fi
  echo "unset multiplot"
} | gnuplot
echo "wrote $png"
