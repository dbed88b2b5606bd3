#!/bin/bash
# Draws the benchmark's figures: ops/s against N, one line per engine, log
# scales, one panel per measure.
#
#   build/bench/qkbtree_bench --csv bench.csv && bench/plot.sh bench.csv bench.png
#
# Needs gnuplot (Debian gnuplot-nox). The CSV is what --csv writes:
# n,engine,metric,value.
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 BENCH.csv OUT.png" >&2
  exit 2
fi
csv=$1
png=$2
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# One data file per engine and measure: "n value" lines in N order.
engines=$(tail -n +2 "$csv" | cut -d, -f2 | awk '$0 != "limit" && !seen[$0]++')
for engine in $engines; do
  for metric in nosync_insert durable_insert search_hit traverse_asc; do
    awk -F, -v e="$engine" -v m="$metric" '$2 == e && $3 == m { print $1, $4 }' "$csv" |
      sort -n >"$data/$engine.$metric"
  done
done
# The physical limit of a durable commit, drawn with the durable inserts.
awk -F, '$2 == "limit" && $3 == "limit_append" { print $1, $4 }' "$csv" | sort -n \
  >"$data/limit.durable_insert"

panel() {  # metric title
  local metric=$1 title=$2 plots=() engine
  for engine in $engines; do
    plots+=("'$data/$engine.$metric' using 1:2 with linespoints title '$engine'")
  done
  if [[ $metric == durable_insert ]]; then
    plots+=("'$data/limit.durable_insert' using 1:2 with lines dashtype 2 title '4 KiB pwrite+fdatasync'")
  fi
  local joined
  joined=$(IFS=,; echo "${plots[*]}")
  echo "set title '$title'"
  echo "plot $joined"
}

{
  echo "set terminal pngcairo size 1200,900 noenhanced"
  echo "set output '$png'"
  echo "set logscale xy"
  echo "set xlabel 'N (keys)'"
  echo "set ylabel 'ops/s'"
  echo "set key bottom left"
  echo "set grid"
  echo "set multiplot layout 2,2 title 'QKBTREE, LMDB, SQLite: same run, medians'"
  panel nosync_insert 'inserts/s, no sync per insert (random order)'
  panel durable_insert 'inserts/s, durable each'
  panel search_hit 'search hits/s (random order)'
  panel traverse_asc 'ascending traversal entries/s'
  echo "unset multiplot"
} | gnuplot
echo "wrote $png"
