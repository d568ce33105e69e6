#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 in build/fuzz and runs each one for a fixed time from
# its committed seed corpus (fuzz/corpus/<target>/, which also holds every past crash as a
# regression case). Fails when any target finds a crash, a leak, a time-out or a broken property.
#
# Usage: fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]     (defaults: 10 s, every target)
# Prints one summary line per target: "fuzz <target>: <runs> runs in <s> s, corpus <n>, <result>".
# Crash inputs are kept in build/fuzz/artifacts/; with PELMAR_FUZZ_LOG_DIR set, each target's libFuzzer
# log is kept there as <target>.log. PELMAR_FUZZ_JOBS=N runs up to N targets at once (default 1, one
# after the other); each target is one process on one core, and the lines still come in target order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(csv config bundle_name gitlab_json target_answer journal sizes lfs_batch gitlab_url retry_after
    split_url forge_answers)
fi

build="$root/build/fuzz"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DPELMAR_FUZZ=ON -DPELMAR_TESTS=OFF "${launcher[@]}" >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}" >"$build/fuzz-build.log" 2>&1 || {
  tail -50 "$build/fuzz-build.log" >&2
  exit 1
}

# Readable stack traces in crash reports when a symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

artifacts="$build/artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

# One target: its summary line goes to $work/<target>.line, its exit status to $work/<target>.status.
fuzz_target() {
  local t=$1 log="$work/$1.log" start elapsed runs corpus status=0
  mkdir -p "$work/$t"
  start=$(date +%s)
  # Every committed input once at full length (regression cases can be large), then fuzzing with
  # short inputs, which keeps the rate high; new inputs go to the scratch directory named first,
  # the committed corpus is only read.
  local seeds=("$root/fuzz/corpus/$t"/*)
  "$build/fuzz/fuzz_$t" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$t-" "${seeds[@]}" \
    >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work/$t" "$root/fuzz/corpus/$t" >>"$log" 2>&1 ||
      status=$?
  fi
  elapsed=$(($(date +%s) - start))
  if [ -n "${PELMAR_FUZZ_LOG_DIR:-}" ]; then cp "$log" "$PELMAR_FUZZ_LOG_DIR/$t.log"; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "$work/$t" "$root/fuzz/corpus/$t" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: ${runs:-0} runs in $elapsed s, corpus $corpus, no crash" >"$work/$t.line"
  else
    echo "fuzz $t: ${runs:-0} runs in $elapsed s, corpus $corpus, FAILED (exit $status)" >"$work/$t.line"
  fi
  echo "$status" >"$work/$t.status"
}

jobs=${PELMAR_FUZZ_JOBS:-1}
running=0
for t in "${targets[@]}"; do
  fuzz_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=()
for t in "${targets[@]}"; do
  cat "$work/$t.line" 2>/dev/null || echo "fuzz $t: FAILED (the run ended early)"
  if [ "$(cat "$work/$t.status" 2>/dev/null)" != 0 ]; then
    grep -E "ERROR|property broken|SUMMARY|Test unit written|^ *#[0-9]+ 0x" "$work/$t.log" | head -30 >&2 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed targets: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
