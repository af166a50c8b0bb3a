#!/usr/bin/env bash
# Compares two builds of the service in one run: the end-to-end bench of the
# candidate build drives the baseline's service and the candidate's in turn
# (A B B A ...), and the figures of the last stretch of jobs are printed side
# by side with their ratios (candidate / baseline). Absolute times move with
# the machine's load; runs taken in turn share it.
#
# Usage: tests/e2e/compare.sh BASELINE_BUILD_DIR [CANDIDATE_BUILD_DIR] [rounds=2] [bench arguments]
#   (default bench arguments: 10000 500). Each build dir needs `sms` and
#   `sms-js-evaluator`; the bench program comes from the candidate's.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
base="${1:?usage: compare.sh BASELINE_BUILD_DIR [CANDIDATE_BUILD_DIR] [rounds] [bench arguments]}"
cand="${2:-$here/build}"
rounds="${3:-2}"
shift $(($# < 3 ? $# : 3))
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(10000 500)
bench="$cand/tests/e2e/sms_e2e_bench"
export SMS_SOURCE_DIR="${SMS_SOURCE_DIR:-$here}" MONGOC_DISABLE_SHM=1

# Both runs use the candidate's stand-ins: each build is seen through a
# directory holding its two programs and the candidate's test tree.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for side in base cand; do
  mkdir "$work/$side"
  from=$([ "$side" = base ] && echo "$base" || echo "$cand")
  ln -s "$(realpath "$from/sms")" "$(realpath "$from/sms-js-evaluator")" "$work/$side/"
  ln -s "$(realpath "$cand/tests")" "$work/$side/tests"
done

# "jobs/s cpu_ms" of the last stretch a run reports.
run() {
  local out
  out="$(SMS_BINARY_DIR="$work/$1" "$bench" "${args[@]}" 2>&1)" || { echo "$out" >&2; return 1; }
  echo "$out" | grep -E '^jobs [0-9]+-[0-9]+: ' | tail -1 |
    sed -E 's/^jobs [0-9-]+: ([0-9.]+) jobs\/s, ([0-9.]+) ms CPU per job.*/\1 \2/'
}

declare -a base_rate base_cpu cand_rate cand_cpu
record() {
  read -r r c <<<"$2"
  if [ "$1" = base ]; then base_rate+=("$r") base_cpu+=("$c"); else cand_rate+=("$r") cand_cpu+=("$c"); fi
  printf 'round %d %-9s %s jobs/s, %s ms CPU per job\n' "$i" "$1:" "$r" "$c"
}
# A B, then B A: a drift of the machine's load over the run falls on both.
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then order=(base cand); else order=(cand base); fi
  for side in "${order[@]}"; do
    line=$(run "$side")
    record "$side" "$line"
  done
done

mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.4f", s / NR }'; }
br=$(mean "${base_rate[@]}") bc=$(mean "${base_cpu[@]}")
cr=$(mean "${cand_rate[@]}") cc=$(mean "${cand_cpu[@]}")
awk -v br="$br" -v bc="$bc" -v cr="$cr" -v cc="$cc" 'BEGIN {
  printf "mean over rounds: baseline %.0f jobs/s, %.3f ms CPU per job; candidate %.0f jobs/s, %.3f ms CPU per job\n", br, bc, cr, cc
  printf "ratio candidate/baseline: throughput %.3f, CPU per job %.3f\n", cr / br, cc / bc
}'
