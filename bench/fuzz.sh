#!/usr/bin/env bash
# A longer run of every libFuzzer target than the test command's smoke, one after the other on one
# core each, from the committed seed corpus. Prints a Markdown table for bench/RESULTS-fuzz.md:
# executions, time, executions per second, corpus size at the end, coverage, crashes.
# Usage: bench/fuzz.sh [SECONDS_PER_TARGET]   (default 180)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-180}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

PELMAR_FUZZ_LOG_DIR=$logs "$root/fuzz/run.sh" "$seconds" | tee "$logs/summary"
status=${PIPESTATUS[0]}

echo
echo "| target | time (s) | executions | exec/s | corpus | coverage (edges) | crashes |"
echo "|---|---|---|---|---|---|---|"
while read -r _ name runs _ _ elapsed _ _ corpus result; do
  name=${name%:}
  corpus=${corpus%,}
  cov=$(grep -Eo 'cov: [0-9]+' "$logs/$name.log" | tail -1 | awk '{print $2}')
  crashes=0
  case "$result" in FAILED*) crashes=1 ;; esac
  rate=$(( elapsed > 0 ? runs / elapsed : runs ))
  echo "| $name | $elapsed | $runs | $rate | $corpus | ${cov:-?} | $crashes |"
done < <(grep '^fuzz ' "$logs/summary" | grep -v '^fuzz: ')
exit "$status"
