#!/usr/bin/env bash
# Transfer benchmark: GitClient (fetch, push, no-op push) against plain `git clone --mirror` and
# `git push --mirror`, both over loopback HTTP to git http-backend behind lighttpd, bearer token.
# Wall time, CPU time (user+sys) and peak resident memory of the largest process (GNU time).
#
#   bench/git.sh            # BENCH_DIR (default /tmp/pelmar-bench) keeps the generated repository
#   RUNS=3 bench/git.sh     # repeat each measurement, report the fastest
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_dir=${BENCH_DIR:-/tmp/pelmar-bench}
runs=${RUNS:-1}
build="$root/build/bench"
mkdir -p "$bench_dir"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMAR_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target pelmar_core >/dev/null 2>&1
g++ -std=c++23 -O2 -Wall -Wextra -I"$root/src" "$root/bench/git_bench.cpp" "$build/libpelmar_core.a" \
  -lfmt -lyaml-cpp -lcurl -lssl -lcrypto -lpugixml -lutf8proc -o "$build/git_bench"

src="$bench_dir/repos/src/big.git"
if [ ! -d "$src" ]; then
  python3 "$root/bench/git_make_repo.py" "$src" ${BENCH_REPO_ARGS:-}
fi

ready="$bench_dir/ready.json"
python3 "$root/tests/fakes/git_servers.py" --root "$bench_dir/repos" --no-ssh >"$ready" &
server=$!
trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.2; done
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$ready" "$1"; }
base=$(field bearer_url)
token=$(field token)

# The plain runs get the same isolation and the token the same way: through the environment.
plain_env=(env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
  GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http.extraHeader "GIT_CONFIG_VALUE_0=Authorization: Bearer $token")
ours_env=(env PELMAR_BENCH_USER= "PELMAR_BENCH_PASSWORD=$token")

measure() {  # name, command...: prints "name wall cpu rss_kb", fastest of $runs
  local name=$1; shift
  local best=""
  for _ in $(seq "$runs"); do
    "$prepare"
    if ! /usr/bin/time -f "%e %U %S %M" "$@" >/dev/null 2>"$bench_dir/last.err"; then
      echo "$name failed:"; cat "$bench_dir/last.err"; exit 1
    fi
    local out
    out=$(tail -1 "$bench_dir/last.err")
    read -r wall user sys rss <<<"$out"
    local cpu
    cpu=$(python3 -c "print(round($user+$sys,2))")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $wall < ${best%% *} else 1)"; then
      best="$wall $cpu $rss"
    fi
  done
  echo "$name $best"
}

fresh_target() { rm -rf "$bench_dir/repos/dst/$1.git"; git init --quiet --bare "$bench_dir/repos/dst/$1.git"; }
prep_fetch_ours() { rm -rf "$bench_dir/work-ours"; }
prep_fetch_plain() { rm -rf "$bench_dir/work-plain"; }
prep_push_ours() { fresh_target ours; }
prep_push_plain() { fresh_target plain; }
prep_none() { :; }

echo "# $(date -u +%FT%TZ) $(git --version); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# repository: $(git -C "$src" count-objects -vH | grep size-pack) $(git -C "$src" rev-list --all --count) commits, $(git -C "$src" for-each-ref | wc -l) refs"
prepare=prep_fetch_ours
measure ours-fetch "${ours_env[@]}" "$build/git_bench" fetch "$base/src/big.git" "$bench_dir/work-ours"
prepare=prep_fetch_plain
measure plain-clone-mirror "${plain_env[@]}" git clone --quiet --mirror "$base/src/big.git" "$bench_dir/work-plain"
prepare=prep_push_ours
measure ours-push "${ours_env[@]}" "$build/git_bench" push "$bench_dir/work-ours" "$base/dst/ours.git"
prepare=prep_push_plain
measure plain-push-mirror "${plain_env[@]}" git -C "$bench_dir/work-plain" push --quiet --mirror "$base/dst/plain.git"
prepare=prep_none
measure ours-noop-push "${ours_env[@]}" "$build/git_bench" push "$bench_dir/work-ours" "$base/dst/ours.git"
measure plain-noop-push "${plain_env[@]}" git -C "$bench_dir/work-plain" push --quiet --mirror "$base/dst/plain.git"
diff <(git ls-remote "$src" | grep -v HEAD) <(git ls-remote "$bench_dir/repos/dst/ours.git" | grep -v HEAD) >/dev/null &&
  echo "# target holds every branch and tag with the same ids"
