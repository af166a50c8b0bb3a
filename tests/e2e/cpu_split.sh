#!/usr/bin/env bash
# Where a job's CPU goes in the service: runs the end-to-end bench, samples
# the service with perf (call graphs from DWARF) while jobs flow, and prints
# each part's share of the service's CPU and its cost a job, using the
# bench's own CPU-per-job figure for the whole.
#
# Usage: tests/e2e/cpu_split.sh [bench arguments]   (default: 20000 500)
# Needs perf (linux-perf) and a build in $SMS_BINARY_DIR (default ./build).
# The parts overlap nowhere: each is a call made from the job's handling,
# and "other" is what is left (the job's own logic, logging, metrics, the
# activation stream, threads waking).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${SMS_BINARY_DIR:-$here/build}"
export SMS_SOURCE_DIR="${SMS_SOURCE_DIR:-$here}" SMS_BINARY_DIR="$build" MONGOC_DISABLE_SHM=1
command -v perf >/dev/null || { echo "cpu_split: perf is not installed (apt-get install linux-perf)" >&2; exit 2; }
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(20000 500)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$build/tests/e2e/sms_e2e_bench" "${args[@]}" >"$work/bench.txt" 2>&1 &
bench=$!
pid=""
for _ in $(seq 1 300); do
  pid="$(pgrep -P "$bench" -x sms || true)"
  [ -n "$pid" ] && break
  sleep 0.1
done
[ -n "$pid" ] || { cat "$work/bench.txt" >&2; echo "cpu_split: the service did not start" >&2; exit 1; }
sleep "${SMS_SPLIT_WARMUP_S:-4}"
# The service and the script evaluators it runs at that moment.
pids="$(printf '%s\n' "$pid" $(pgrep -P "$pid" || true) | paste -sd,)"
perf record -q -F 999 --call-graph dwarf,16384 -p "$pids" -o "$work/perf.data" -- sleep "${SMS_SPLIT_SECONDS:-4}" \
  >/dev/null 2>&1
wait "$bench"
cat "$work/bench.txt"
per_job_ms="$(grep -oE '[0-9.]+ ms CPU per job' "$work/bench.txt" | tail -1 | cut -d' ' -f1)"

perf report -i "$work/perf.data" --children --sort sym -g none --stdio 2>/dev/null >"$work/report.txt"
perf report -i "$work/perf.data" --no-children --sort comm -g none --stdio 2>/dev/null >"$work/comm.txt"
python3 - "$work/report.txt" "$work/comm.txt" "${per_job_ms:-0}" <<'EOF'
import re, sys
report, comm, per_job = sys.argv[1], sys.argv[2], float(sys.argv[3])
# part -> symbols whose inclusive share is the part's (summed when several)
parts = [
    ("engine commands (CompleteJob, FailJob)", [r"sms::zeebe::\(anonymous namespace\)::ClientImpl::CompleteJob$",
                                                r"sms::zeebe::\(anonymous namespace\)::ClientImpl::FailJob$",
                                                r"sms::zeebe::internal::PendingCompletion::Start$",
                                                r"sms::zeebe::internal::PendingCompletion::Outcome$"]),
    ("job activation stream", [r"sms::zeebe::internal::JobWorkerImpl::PollLoop$"]),
    ("SMS provider request", [r"sms::provider::Dispatch::Send$"]),
    ("platform API request", [r"sms::api::Transport::Send$"]),
    ("Redis (settings cache, send marker)", [r"sms::redisdb::RedisClient::Run$"]),
    ("scripts (answers and evaluators)", [r"sms::script::Runtime::Evaluate\[abi:cxx11\]$"]),
]
shares = {}
for line in open(report, encoding="utf-8", errors="replace"):
    m = re.match(r"\s*([0-9.]+)%\s+([0-9.]+)%\s+\[[.k]\]\s+(.*?)\s*$", line)
    if not m:
        continue
    children, symbol = float(m.group(1)), m.group(3)
    for name, patterns in parts:
        for p in patterns:
            if re.search(p, symbol) and (name, p) not in shares:
                shares[(name, p)] = children
evaluators = 0.0
for line in open(comm, encoding="utf-8", errors="replace"):
    m = re.match(r"\s*([0-9.]+)%\s+(\S.*?)\s*$", line)
    if m and m.group(2).startswith("sms-js-evaluato"):
        evaluators += float(m.group(1))
parts.append(("script evaluators' own processes", []))
shares[("script evaluators' own processes", None)] = evaluators
print(f"\nCPU split of a job ({per_job:.2f} ms a job, service and evaluators, from the bench):")
known = 0.0
for name, patterns in parts:
    share = sum(shares.get((name, p), 0.0) for p in patterns) + shares.get((name, None), 0.0)
    known += share
    print(f"  {name:42s} {share:5.1f} %  {per_job * share / 100:.3f} ms")
rest = max(0.0, 100.0 - known)
print(f"  {'other':42s} {rest:5.1f} %  {per_job * rest / 100:.3f} ms")
EOF
