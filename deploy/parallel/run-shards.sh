#!/usr/bin/env bash
# Splits one migration over a few hosts with GNU parallel: shard K of N runs on the K-th host.
# Every host needs pelmar-cli, git (and git-lfs), and the same config.yaml, projects.csv and
# users.csv under the same paths; journals and reports stay on each host in $RESULTS.
#
#   deploy/parallel/run-shards.sh host-a host-b host-c
#
# Re-running the same command resumes: each host skips the rows its journal records as done.
#
# The cutover, with MODE (default migrate):
#   MODE=migrate deploy/parallel/run-shards.sh host-a host-b    first copy, mirrors kept in workDir
#   MODE=sync    deploy/parallel/run-shards.sh host-a host-b    top up, as often as wanted
#   MODE=final   deploy/parallel/run-shards.sh host-a host-b    archive GitLab sources, last sync
# Keep the hosts in the same order every time: shard K's mirrors and journal live on the K-th host.
set -euo pipefail
if [ "$#" -lt 1 ]; then
  echo "usage: $0 HOST [HOST...]" >&2
  exit 2
fi
CONFIG=${CONFIG:-\$HOME/config.yaml}
RESULTS=${RESULTS:-\$HOME/pelmar-results}
n=$#
case "${MODE:-migrate}" in
  migrate) flags="--resume --keep-mirrors" ;;
  sync) flags="--sync --keep-mirrors" ;;
  final) flags="--sync --keep-mirrors --freeze-source" ;;
  *) echo "MODE must be migrate, sync or final" >&2; exit 2 ;;
esac
# --link pairs the k-th host with shard k; --tag prefixes every output line with the host.
parallel --link --tag --line-buffer --halt never \
  ssh -o BatchMode=yes {1} \
  "mkdir -p $RESULTS && pelmar-cli import --run $flags --config $CONFIG --shard {2}/$n \
   --journal $RESULTS/journal-{2}-of-$n.jsonl --report $RESULTS/report-{2}-of-$n.csv" \
  ::: "$@" ::: $(seq 1 "$n")
