#!/usr/bin/env bash
# Bundle recovery through pelmar-cli against the same git commands typed by hand, on a chain of
# one full and 20 incremental bundles of a repository with a few thousand commits.
# Usage: bench/recover.sh [PELMAR_CLI]   (default: build/release/pelmar-cli, built if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$root/build/release/pelmar-cli}
if [ ! -x "$cli" ]; then
  cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DPELMAR_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" -j2 --target pelmar-cli >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

full_commits=1000
increments=20
per_increment=100

# A stream of commits for git fast-import: each commit changes one of 50 files.
commits() {  # first, count
  python3 - "$1" "$2" <<'PY'
import sys
first, count = int(sys.argv[1]), int(sys.argv[2])
out = sys.stdout
for n in range(first, first + count):
    body = f"line {n}\n" * 40
    msg = f"commit {n}\n"
    out.write("commit refs/heads/main\n")
    out.write(f"committer bench <bench@example.invalid> {1700000000 + n} +0000\n")
    out.write(f"data {len(msg)}\n{msg}")
    if n == first and first > 0:
        out.write("from refs/heads/main^0\n")
    out.write(f"M 644 inline src/file-{n % 50}.txt\ndata {len(body)}\n{body}\n")
PY
}

src=$work/src
bundles=$work/bundles
mkdir -p "$bundles"
git init -q --bare -b main "$src"
commits 0 "$full_commits" | git --git-dir="$src" fast-import --quiet
git --git-dir="$src" tag v0 main
git --git-dir="$src" bundle create -q "$bundles/repo-full-day0.bundle" --all
next=$full_commits
for i in $(seq 1 "$increments"); do
  before=$(git --git-dir="$src" rev-parse main)
  commits "$next" "$per_increment" | git --git-dir="$src" fast-import --quiet
  next=$((next + per_increment))
  git --git-dir="$src" tag "v$i" main
  git --git-dir="$src" bundle create -q "$bundles/repo-inc-$i-day$i.bundle" --all --not "$before"
done
echo "source: $(git --git-dir="$src" rev-list --count main) commits, $(ls "$bundles" | wc -l) bundles, $(du -sh "$bundles" | cut -f1)"

by_hand() {  # target
  local to=$1
  git clone -q --bare "$bundles/repo-full-day0.bundle" "$to" >/dev/null 2>&1
  for r in $(git -C "$to" remote); do git --git-dir="$to" remote remove "$r"; done
  for i in $(seq 1 "$increments"); do
    git --work-tree="$to" --git-dir="$to" fetch -q "$bundles/repo-inc-$i-day$i.bundle" 'refs/*:refs/*' >/dev/null 2>&1
  done
}

through_cli() {  # target
  "$cli" backup --mod recover -f bundle --from "$bundles" --to "$1" >/dev/null
}

seconds() {  # command... ; prints wall seconds
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk "BEGIN{printf \"%.3f\", $end - $start}"
}

best_hand="" best_cli=""
for run in 1 2 3 4 5; do
  h=$(seconds by_hand "$work/hand-$run")
  c=$(seconds through_cli "$work/cli-$run")
  if [ "$(git --git-dir="$work/cli-$run" for-each-ref)" != "$(git --git-dir="$src" for-each-ref)" ]; then
    echo "recovered refs differ from the source" >&2
    exit 1
  fi
  echo "run $run: by hand ${h}s, pelmar-cli ${c}s"
  if [ -z "$best_hand" ] || awk "BEGIN{exit !($h < $best_hand)}"; then best_hand=$h; fi
  if [ -z "$best_cli" ] || awk "BEGIN{exit !($c < $best_cli)}"; then best_cli=$c; fi
done
echo "best: by hand ${best_hand}s, pelmar-cli ${best_cli}s, ratio $(awk "BEGIN{printf \"%.2f\", $best_cli / $best_hand}")"
