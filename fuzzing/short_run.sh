#!/usr/bin/env bash
# A short fixed-count libFuzzer run of one target over its kept corpus.
# New inputs go to a scratch directory, never into the repository.
#   short_run.sh BINARY CORPUS SCRATCH RUNS
set -euo pipefail
binary=$1 corpus=$2 scratch=$3 runs=$4
rm -rf "$scratch"
mkdir -p "$scratch/new" "$scratch/findings"
"$binary" -runs="$runs" -seed=1 -print_final_stats=1 -detect_leaks=1 \
  -artifact_prefix="$scratch/findings/" "$scratch/new" "$corpus"
