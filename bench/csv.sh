#!/usr/bin/env bash
# Reading and writing a 100,000-row project list through the task-file dialect, against
# `wc -l` and `cat` of the same file: wall time and peak memory (max RSS) of each.
# Usage: bench/csv.sh [ROWS]   (needs /usr/bin/time, g++, libfmt)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The dialect's own sources, optimised as in the release build.
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" -o "$work/csv_driver" "$root/bench/csv_driver.cpp" \
  "$root/src/taskfile/csv.cpp" "$root/src/base/text.cpp" "$root/src/console/message.cpp" -lfmt

measure() {  # label, command...
  local label=$1; shift
  local best_time="" best_cpu="" best_rss=""
  for _ in 1 2 3; do
    /usr/bin/time -f '%e %U %S %M' -o "$work/t" "$@" >/dev/null
    read -r t u s m <"$work/t"
    c=$(awk "BEGIN{printf \"%.2f\", $u + $s}")
    if [ -z "$best_time" ] || awk "BEGIN{exit !($t < $best_time)}"; then best_time=$t; fi
    if [ -z "$best_cpu" ] || awk "BEGIN{exit !($c < $best_cpu)}"; then best_cpu=$c; fi
    if [ -z "$best_rss" ] || [ "$m" -lt "$best_rss" ]; then best_rss=$m; fi
  done
  printf '| %-28s | %8s | %8s | %11s |\n' "$label" "$best_time" "$best_cpu" "$best_rss"
}

file="$work/projects.csv"
"$work/csv_driver" write "$file" "$rows"
size=$(stat -c %s "$file")
echo "rows: $rows, file: $size bytes"
echo
echo "| step (best of 3)             | wall s   | cpu s    | max RSS KiB |"
echo "|------------------------------|----------|----------|-------------|"
measure "write (Client::Input)" "$work/csv_driver" write "$work/out.csv" "$rows"
measure "read (Client::OutPut)" "$work/csv_driver" read "$file"
measure "wc -l" wc -l "$file"
measure "cat" cat "$file"
cmp <("$work/csv_driver" read "$file") <(echo "$rows")
